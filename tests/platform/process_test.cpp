// Processes run for real: /bin/sh scripts stand for the programmer tool.
#include "platform/process.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/jthread.h"
#include "helpers.h"

namespace zel::platform {
namespace {

struct Outcome {
  Result started;
  Result ended;
  std::string out;
  std::string err;
};

// Runs `program` with `args`, draining both pipes on threads of their own while it runs.
Outcome run(const std::filesystem::path& program, const std::vector<std::string>& args) {
  auto command = makeProcesses()->command(program, args);
  auto out = command->stdoutPipe();
  auto err = command->stderrPipe();
  EXPECT_TRUE(out && err);
  Outcome r;
  r.started = command->start();
  if (!r.started) {
    return r;
  }
  {
    zel::JThread outCopy([&] { r.out = test::readAll(**out); });
    zel::JThread errCopy([&] { r.err = test::readAll(**err); });
    r.ended = command->wait();
  }
  return r;
}

Outcome sh(const std::string& script, std::vector<std::string> args = {}) {
  args.insert(args.begin(), {"-c", script, "sh"});
  return run("/bin/sh", args);
}

TEST(Process, BothOutputsArriveAndTheStatusIsTold) {
  struct Case {
    const char* script;
    std::string out;
    std::string err;
    std::string status;  // empty for success
  } cases[] = {
      {"echo out; echo err >&2", "out\n", "err\n", ""},
      {"cat; echo done", "done\n", "", ""},  // standard input is the null device
      {"echo partial; exit 3", "partial\n", "", "exit status 3"},
      {"kill -KILL $$", "", "", "signal: Killed"},
  };
  for (const auto& c : cases) {
    Outcome r = sh(c.script);
    ASSERT_TRUE(r.started) << c.script << ": " << r.started.error().text();
    EXPECT_EQ(r.out, c.out) << c.script;
    EXPECT_EQ(r.err, c.err) << c.script;
    EXPECT_EQ(errorText(r.ended), c.status.empty() ? "<nil>" : c.status) << c.script;
  }
}

TEST(Process, ArgumentsPassUnchangedWithNoShell) {
  Outcome r = sh(R"(printf '%s|' "$@")", {"a b", "\"quoted\"", "", "$HOME", "*"});
  ASSERT_TRUE(r.ended) << errorText(r.ended);
  EXPECT_EQ(r.out, "a b|\"quoted\"||$HOME|*|");
}

TEST(Process, MuchOutputOnBothPipesDoesNotStall) {
  Outcome r = sh("head -c 3000000 /dev/zero & head -c 3000000 /dev/zero >&2; wait");
  ASSERT_TRUE(r.ended) << errorText(r.ended);
  EXPECT_EQ(r.out.size(), 3000000u);
  EXPECT_EQ(r.err.size(), 3000000u);
}

TEST(Process, AProgramThatCannotRunFailsToStart) {
  auto dir = std::filesystem::temp_directory_path() / ("zel-process-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "tool") << "#!/bin/sh\n";  // without the right to execute it
  struct Case {
    std::filesystem::path program;
    std::string text;
  } cases[] = {
      {dir / "missing", (dir / "missing").string() + ": No such file or directory"},
      {dir / "tool", (dir / "tool").string() + ": Permission denied"},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.program, {});
    ASSERT_FALSE(r.started) << c.program;
    EXPECT_EQ(r.started.error().text(), c.text);
  }
  std::filesystem::remove_all(dir);
}

// The descriptors of this process that a child would inherit.
std::set<std::string> inheritable() {
  std::set<std::string> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::string name = entry.path().filename().string();
    int flags = ::fcntl(std::stoi(name), F_GETFD);  // the directory's own descriptor is shut
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
      fds.insert(name);
    }
  }
  return fds;
}

TEST(Process, TheChildHoldsNoDescriptorOfOurs) {
  if (!std::filesystem::exists("/proc/self/fd")) {
    GTEST_SKIP() << "no /proc here (macOS): the descriptors are listed from /proc/<pid>/fd";
  }
  // Every low number that is free or close-on-exec here now: the command's pipes come among
  // them, and the child must hold none of them.
  std::set<std::string> keep = inheritable();
  std::vector<std::string> args;
  for (int fd = 3; fd < 64; ++fd) {
    if (!keep.contains(std::to_string(fd))) {
      args.push_back(std::to_string(fd));
    }
  }
  Outcome r = sh(R"(for n in "$@"; do [ -e /proc/$$/fd/$n ] && echo "$n"; done; true)", args);
  ASSERT_TRUE(r.ended) << errorText(r.ended);
  EXPECT_EQ(r.out, "") << "descriptors that leaked into the child";
}

TEST(Process, DroppingARunningCommandKillsAndReapsIt) {
  {
    auto command = makeProcesses()->command("/bin/sh", {"-c", "exec sleep 1000"});
    auto out = command->stdoutPipe();
    ASSERT_TRUE(out);
    ASSERT_TRUE(command->start());
  }
  // No child is left, not even a zombie.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Process, WaitForGivesTheStatusOrKillsAtTheLimit) {
  struct Case {
    const char* script;
    std::chrono::milliseconds limit;
    std::string status;  // empty for success
  } cases[] = {
      {"exit 0", std::chrono::seconds(60), ""},
      {"exit 3", std::chrono::seconds(60), "exit status 3"},
      {"exec sleep 1000", std::chrono::milliseconds(200), "did not end within 200 ms, killed"},
      {"exec sleep 1000", std::chrono::seconds(1), "did not end within 1 s, killed"},
  };
  for (const auto& c : cases) {
    auto command = makeProcesses()->command("/bin/sh", {"-c", c.script});
    auto out = command->stdoutPipe();
    ASSERT_TRUE(out);
    ASSERT_TRUE(command->start());
    Result ended;
    {
      zel::JThread drain([&] { (void)test::readAll(**out); });  // ends once the child has gone
      ended = command->waitFor(c.limit);
    }
    EXPECT_EQ(errorText(ended), c.status.empty() ? "<nil>" : c.status) << c.script;
    EXPECT_FALSE(command->wait()) << c.script;  // already waited for
    // Reaped, not left as a zombie.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << c.script;
    EXPECT_EQ(errno, ECHILD) << c.script;
  }
}

TEST(Process, WaitComesOnceAfterStart) {
  auto command = makeProcesses()->command("/bin/sh", {"-c", "exit 0"});
  EXPECT_FALSE(command->wait());
  ASSERT_TRUE(command->start());
  EXPECT_TRUE(command->wait());
  EXPECT_FALSE(command->wait());
  EXPECT_FALSE(command->stdoutPipe());
}

}  // namespace
}  // namespace zel::platform
