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
#include <poll.h>
#ifdef __APPLE__
#include <util.h>  // openpty
#else
#include <pty.h>
#endif
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/jthread.h"
#include "helpers.h"
#include "platform/posix/fd.h"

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
    EXPECT_EQ(r.ended ? "" : r.ended.error().text(), c.status) << c.script;
  }
}

TEST(Process, ArgumentsPassUnchangedWithNoShell) {
  Outcome r = sh(R"(printf '%s|' "$@")", {"a b", "\"quoted\"", "", "$HOME", "*"});
  ASSERT_TRUE(r.ended) << r.ended.error().text();
  EXPECT_EQ(r.out, "a b|\"quoted\"||$HOME|*|");
}

TEST(Process, MuchOutputOnBothPipesDoesNotStall) {
  Outcome r = sh("head -c 3000000 /dev/zero & head -c 3000000 /dev/zero >&2; wait");
  ASSERT_TRUE(r.ended) << r.ended.error().text();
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
  ASSERT_TRUE(r.ended) << r.ended.error().text();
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
    EXPECT_EQ(ended ? "" : ended.error().text(), c.status) << c.script;
    EXPECT_FALSE(command->wait()) << c.script;  // already waited for
    // Reaped, not left as a zombie.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << c.script;
    EXPECT_EQ(errno, ECHILD) << c.script;
  }
}

// Whether `pid` runs: a zombie has ended (only its parent has not asked yet).
bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
         stat[close + 2] != 'X';
}

// A line from `fd` within 30 s; empty when none came.
std::string lineFrom(int fd) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (line.empty() || line.back() != '\n') {
    pollfd p{fd, POLLIN, 0};
    char c;
    if (std::chrono::steady_clock::now() > deadline || ::poll(&p, 1, 100) < 0 ||
        ((p.revents & POLLIN) == 0 && p.revents != 0)) {
      return "";
    }
    if ((p.revents & POLLIN) != 0 && ::read(fd, &c, 1) == 1) {
      line.push_back(c);
    }
  }
  line.pop_back();
  return line;
}

// A forked copy of the test stands for zelflash: it starts, through Processes, a child that holds
// the pseudo-terminal `port` open as avrdude holds the board's, from its main thread or from a
// thread of its own, writes the child's id to `report` and waits for it. Never returns.
[[noreturn]] void holdPort(const std::string& port, int report, bool fromThread) {
  auto run = [&] {
    auto command = makeProcesses()->command(
        "/bin/sh", {"-c", "exec 3<>\"$1\"; echo $$; exec sleep 60", "sh", port});
    auto out = command->stdoutPipe();
    if (!out || !command->start()) {
      ::_exit(90);
    }
    std::string pid;
    char c;
    while ((**out).read(std::span(&c, 1)) && c != '\n') {
      pid.push_back(c);
    }
    pid.push_back('\n');
    (void)!::write(report, pid.data(), pid.size());
    (void)command->wait();
  };
  if (fromThread) {
    zel::JThread starter(run);
  } else {
    run();
  }
  ::_exit(93);
}

TEST(Process, AChildDoesNotOutliveAKilledParentAndTheNextRunFindsThePortFree) {
  if (!std::filesystem::exists("/proc/self/stat")) {
    GTEST_SKIP() << "macOS has no way to end a child with its SIGKILLed parent (see "
                    "process_posix.cpp), and no /proc";
  }
  for (const bool fromThread : {false, true}) {
    SCOPED_TRACE(fromThread ? "started from a thread of its own" : "started from the main thread");
    int masterFd = -1;
    int slaveFd = -1;
    char name[64];
    ASSERT_EQ(::openpty(&masterFd, &slaveFd, name, nullptr, nullptr), 0);
    UniqueFd master(masterFd);
    ::close(slaveFd);
    for (const bool second : {false, true}) {
      auto report = makePipe();
      ASSERT_TRUE(report);
      const pid_t parent = ::fork();
      if (parent == 0) {
        holdPort(name, report->writeEnd.get(), fromThread);
      }
      ASSERT_GT(parent, 0);
      report->writeEnd.reset();
      const std::string line = lineFrom(report->readEnd.get());
      ASSERT_FALSE(line.empty()) << (second ? "the second run" : "the first run");
      const pid_t child = std::stoi(line);
      ASSERT_TRUE(running(child));
      // The port is held: the master hears no hang-up.
      pollfd held{master.get(), POLLIN, 0};
      EXPECT_EQ(::poll(&held, 1, 0), 0);

      ASSERT_EQ(::kill(parent, SIGKILL), 0);  // no handler of its own runs
      ASSERT_EQ(::waitpid(parent, nullptr, 0), parent);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (running(child) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_FALSE(running(child)) << "an orphan left behind";
      if (running(child)) {
        ::kill(child, SIGKILL);
      }
      pollfd freed{master.get(), POLLIN, 0};
      EXPECT_EQ(::poll(&freed, 1, 10'000), 1);
      EXPECT_NE(freed.revents & POLLHUP, 0) << "the port is still held";
    }
  }
}

TEST(Process, OnlyTheThreadThatStartedAProgramWaitsForIt) {
  auto command = makeProcesses()->command("/bin/sh", {"-c", "exit 0"});
  ASSERT_TRUE(command->start());
  Result elsewhere;
  zel::JThread([&] { elsewhere = command->wait(); }).join();
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().text(), "wait: not on the thread that started the program");
  EXPECT_TRUE(command->wait());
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
