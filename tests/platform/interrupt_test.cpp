// The interruption handler in a process of the test's own: a forked copy of the test installs
// it, starts a child through Processes that holds a pseudo-terminal open as avrdude holds the
// board's port, puts that terminal into raw mode, and waits for its child. The test then sends
// the signal to the copy alone, as `kill` does, and looks at what is left.
#include "platform/interrupt.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <poll.h>
#ifdef __APPLE__
#include <util.h>  // openpty
#else
#include <pty.h>
#endif
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "platform/posix/fd.h"
#include "platform/posix/terminal_posix.h"
#include "platform/process.h"

namespace zel::platform {
namespace {

using namespace std::chrono_literals;

// Generous: the machine may be busy.
constexpr auto kLimit = 30s;

// Running, sleeping or stopped: not ended. A zombie has ended; only its parent has not asked.
bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream s;
  s << in.rdbuf();
  const std::string stat = s.str();
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) {
    return false;
  }
  const char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

// Everything `fd` yields until its end.
std::string readAll(int fd) {
  std::string all;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
    all.append(buffer, static_cast<std::size_t>(n));
  }
  return all;
}

// Reads a line from `fd` within the limit; empty when none came.
std::string lineFrom(int fd) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (line.empty() || line.back() != '\n') {
    pollfd p{fd, POLLIN, 0};
    if (std::chrono::steady_clock::now() > deadline || ::poll(&p, 1, 100) < 0) {
      return "";
    }
    char c;
    if ((p.revents & POLLIN) != 0 && ::read(fd, &c, 1) == 1) {
      line.push_back(c);
    } else if (p.revents != 0) {
      return "";
    }
  }
  line.pop_back();
  return line;
}

// The forked copy: never returns. Reports its child's process id on `report` once the terminal
// is in raw mode.
[[noreturn]] void interruptible(int slave, const std::string& slaveName, int report, int err,
                                bool hangupIgnored) {
  ::dup2(err, 2);
  if (hangupIgnored) {
    ::signal(SIGHUP, SIG_IGN);  // as nohup leaves it
  }
  handleInterruptions();
  auto command = makeProcesses()->command(
      "/bin/sh", {"-c", "exec 3<>\"$1\"; echo $$; exec sleep 60", "sh", slaveName});
  auto out = command->stdoutPipe();
  if (!out || !command->start()) {
    ::_exit(90);
  }
  std::string pid;
  char c;
  while ((**out).read(std::span(&c, 1)) && c != '\n') {
    pid.push_back(c);
  }
  auto terminal = makeTerminal(slave, slave, slave);
  auto raw = terminal->enterRawMode();
  if (!raw) {
    ::_exit(91);
  }
  pid.push_back('\n');
  if (::write(report, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) {
    ::_exit(92);
  }
  (void)command->wait();  // the interruption comes here
  ::_exit(93);
}

TEST(Interruption, KillsTheChildrenRestoresTheTerminalAndEndsWithStatus130) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "ThreadSanitizer's runtime holds a signal back until the thread it reached "
                  "enters a call that the runtime knows may block; waitid() is none of those";
#endif
  if (!std::filesystem::exists("/proc/self/stat")) {
    GTEST_SKIP() << "no /proc here (macOS): the child's state is read from /proc/<pid>/stat";
  }
  const struct {
    const char* what;
    std::vector<int> sent;
    bool hangupIgnored = false;
  } cases[] = {
      {"SIGINT", {SIGINT}},
      {"SIGTERM", {SIGTERM}},
      {"SIGHUP", {SIGHUP}},
      // An ignored SIGHUP is dropped when it is sent; were it handled, it would come first.
      {"SIGHUP ignored at the start", {SIGHUP, SIGTERM}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int masterFd = -1;
    int slaveFd = -1;
    char name[64];
    ASSERT_EQ(::openpty(&masterFd, &slaveFd, name, nullptr, nullptr), 0);
    UniqueFd master(masterFd);
    UniqueFd slave(slaveFd);
    termios before{};
    ASSERT_EQ(::tcgetattr(master.get(), &before), 0);
    auto report = makePipe();
    auto err = makePipe();
    ASSERT_TRUE(report && err);

    const pid_t copy = ::fork();
    if (copy == 0) {
      interruptible(slave.get(), name, report->writeEnd.get(), err->writeEnd.get(),
                    c.hangupIgnored);
    }
    ASSERT_GT(copy, 0);
    slave.reset();
    report->writeEnd.reset();
    err->writeEnd.reset();
    const std::string childLine = lineFrom(report->readEnd.get());
    ASSERT_FALSE(childLine.empty());
    const pid_t child = std::atoi(childLine.c_str());
    ASSERT_TRUE(alive(child));
    termios raw{};
    ASSERT_EQ(::tcgetattr(master.get(), &raw), 0);
    ASSERT_EQ(raw.c_lflag & ICANON, 0u);

    for (int sig : c.sent) {
      ASSERT_EQ(::kill(copy, sig), 0);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (::waitpid(copy, &status, WNOHANG) != copy) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(copy, SIGKILL);
        ::kill(child, SIGKILL);
        FAIL() << "still running after the signal";
      }
      std::this_thread::sleep_for(10ms);
    }

    // The same status whichever the signal, as on Windows.
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), kInterruptedStatus);
    // Ended by the time the copy has, and the terminal let go by both, as a port would be.
    EXPECT_FALSE(alive(child));
    pollfd hangup{master.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&hangup, 1, 0), 1);
    EXPECT_NE(hangup.revents & POLLHUP, 0);
    termios after{};
    ASSERT_EQ(::tcgetattr(master.get(), &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(readAll(err->readEnd.get()), "Interrupted\n");  // standard error is no terminal
  }
}

// While a warning is set, the interruption's line is followed by it on a line of its own, and the
// program ends with the warning's status; once cleared, the line stands alone and the status is
// 130 again.
TEST(Interruption, WritesTheWarningSetAfterItsLineAndEndsWithItsStatus) {
  for (const bool cleared : {false, true}) {
    auto err = makePipe();
    auto ready = makePipe();
    ASSERT_TRUE(err && ready);
    const pid_t copy = ::fork();
    ASSERT_GE(copy, 0);
    if (copy == 0) {
      ::dup2(err->writeEnd.get(), 2);
      handleInterruptions();
      setInterruptionWarning("Do not reset the board.", 3);
      if (cleared) {
        setInterruptionWarning(nullptr);
      }
      (void)!::write(ready->writeEnd.get(), "r", 1);
      for (;;) {
        ::pause();
      }
    }
    err->writeEnd.reset();
    ready->writeEnd.reset();
    char c = 0;
    ASSERT_EQ(::read(ready->readEnd.get(), &c, 1), 1);
    ASSERT_EQ(::kill(copy, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(copy, &status, 0), copy);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), cleared ? kInterruptedStatus : 3);
    EXPECT_EQ(readAll(err->readEnd.get()),
              cleared ? "Interrupted\n" : "Interrupted\nDo not reset the board.\n");
  }
}

}  // namespace
}  // namespace zel::platform
