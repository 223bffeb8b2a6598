// Processes with posix_spawn: the argument list goes to the program as it is (no shell),
// standard input comes from /dev/null and each output goes to a pipe when one was asked for,
// else to /dev/null. Every descriptor of ours is close-on-exec, so the child holds only its own
// three. A program name without a slash is looked up in PATH, as a shell would.
//
// A running child is recorded for the interruption handler (interrupt_posix.h), which kills it;
// it stays in our process group, so that a Ctrl-C on the terminal reaches it as well.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/posix/fd.h"
#include "platform/posix/interrupt_posix.h"
#include "platform/process.h"

extern char** environ;

namespace zel::platform {
namespace {

// The read end of a child's output pipe.
class PipeReader final : public Reader {
 public:
  explicit PipeReader(UniqueFd fd) : fd_(std::move(fd)) {}

  std::expected<std::size_t, Error> read(std::span<char> buffer) override {
    for (;;) {
      ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
      if (n > 0) {
        return static_cast<std::size_t>(n);
      }
      if (n == 0) {
        return fail(Error::endOfFile());
      }
      if (errno != EINTR) {
        return fail(errnoError("read pipe", errno));
      }
    }
  }

 private:
  UniqueFd fd_;
};

// One output of the child: the pipe's write end until start() hands it over.
struct ChildOutput {
  std::unique_ptr<PipeReader> reader;
  UniqueFd writeEnd;
};

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

  // The child's descriptor `target` becomes `output`'s pipe, or /dev/null without one.
  int redirect(const ChildOutput& output, int target) {
    if (output.writeEnd) {
      return posix_spawn_file_actions_adddup2(&actions_, output.writeEnd.get(), target);
    }
    return posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", O_WRONLY, 0);
  }

 private:
  posix_spawn_file_actions_t actions_;
};

// The child starts with no signal blocked and with the default action for SIGPIPE, whatever
// this process has set for itself.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&attr_);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr_, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

std::string exitText(int status) {
  if (WIFEXITED(status)) {
    return fmt::format("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    const char* name = ::strsignal(WTERMSIG(status));
    return fmt::format("signal: {}", name != nullptr ? name : std::to_string(WTERMSIG(status)));
  }
  return fmt::format("wait status {}", status);
}

class PosixCommand final : public Command {
 public:
  PosixCommand(std::filesystem::path program, std::vector<std::string> args)
      : program_(std::move(program)), args_(std::move(args)) {}

  ~PosixCommand() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)collect(true);
    }
  }

  std::expected<Reader*, Error> stdoutPipe() override { return pipeFor(stdout_); }
  std::expected<Reader*, Error> stderrPipe() override { return pipeFor(stderr_); }

  Result start() override {
    if (started_) {
      return fail("start: already started");
    }
    SpawnActions actions;
    SpawnAttributes attributes;
    int err = posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    if (err == 0) {
      err = actions.redirect(stdout_, 1);
    }
    if (err == 0) {
      err = actions.redirect(stderr_, 2);
    }
    if (err != 0) {
      return fail(errnoError("start", err));
    }
    std::string path = program_.string();
    std::vector<char*> argv;
    argv.push_back(path.data());
    for (auto& arg : args_) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    // glibc reports a program that cannot be run (missing, no rights) here, before returning;
    // where the system cannot, the child ends with status 127.
    pid_t pid = 0;
    {
      interruption::StartingChild starting;
      err =
          ::posix_spawnp(&pid, path.c_str(), actions.get(), attributes.get(), argv.data(), environ);
      if (err == 0) {
        childSlot_ = interruption::addChild(pid);
      }
    }
    // The child has its copies of the write ends; ours must go so that the readers see the end.
    stdout_.writeEnd.reset();
    stderr_.writeEnd.reset();
    if (err != 0) {
      return fail(errnoError(path, err));
    }
    started_ = true;
    pid_ = pid;
    return {};
  }

  Result wait() override {
    if (pid_ <= 0) {
      return fail(started_ ? "wait: already waited" : "wait: not started");
    }
    auto status = collect(true);
    if (!status) {
      return fail(status.error());
    }
    return ended(**status);
  }

  // Polls for the end, so that no signal handler or helper thread is needed; the pauses grow to
  // 50 ms, a small delay beside a run of seconds.
  Result waitFor(std::chrono::milliseconds limit) override {
    using Clock = std::chrono::steady_clock;
    if (pid_ <= 0) {
      return fail(started_ ? "wait: already waited" : "wait: not started");
    }
    const auto deadline = Clock::now() + limit;
    std::chrono::milliseconds pause{1};
    for (;;) {
      auto status = collect(false);
      if (!status) {
        return fail(status.error());
      }
      if (*status) {
        return ended(**status);
      }
      const auto now = Clock::now();
      if (now >= deadline) {
        // Not reaped yet, so the id cannot have gone to another process.
        ::kill(pid_, SIGKILL);
        (void)collect(true);
        return fail(notEndedText(limit));
      }
      std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
      pause = std::min(pause * 2, std::chrono::milliseconds{50});
    }
  }

 private:
  std::expected<Reader*, Error> pipeFor(ChildOutput& output) {
    if (started_) {
      return fail("pipe after start");
    }
    if (output.reader) {
      return output.reader.get();
    }
    auto pipe = makePipe();
    if (!pipe) {
      return fail(pipe.error());
    }
    output.reader = std::make_unique<PipeReader>(std::move(pipe->readEnd));
    output.writeEnd = std::move(pipe->writeEnd);
    return output.reader.get();
  }

  static Result ended(int status) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      return {};
    }
    return fail(exitText(status));
  }

  // Waits for the child to end (or, without `block`, looks whether it has), then reaps and
  // forgets it; nullopt while it runs. It leaves the interruption handler's record before it is
  // reaped, while its id cannot have gone to another process.
  std::expected<std::optional<int>, Error> collect(bool block) {
    siginfo_t info{};
    const int options = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    int got;
    while ((got = ::waitid(P_PID, static_cast<id_t>(pid_), &info, options)) < 0 && errno == EINTR) {
    }
    if (got == 0 && info.si_pid == 0) {
      return std::nullopt;
    }
    interruption::removeChild(std::exchange(childSlot_, -1));
    int status = 0;
    if (got == 0) {
      while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
      }
    }
    const int err = errno;
    pid_ = -1;
    if (got < 0) {
      return fail(errnoError("wait", err));
    }
    return status;
  }

  const std::filesystem::path program_;
  std::vector<std::string> args_;
  ChildOutput stdout_;
  ChildOutput stderr_;
  bool started_ = false;
  pid_t pid_ = -1;      // the running child, until it is reaped
  int childSlot_ = -1;  // its record for the interruption handler
};

class PosixProcesses final : public Processes {
 public:
  std::unique_ptr<Command> command(const std::filesystem::path& program,
                                   const std::vector<std::string>& args) override {
    return std::make_unique<PosixCommand>(program, args);
  }
};

}  // namespace

std::unique_ptr<Processes> makeProcesses() {
  return std::make_unique<PosixProcesses>();
}

std::expected<std::filesystem::path, Error> runnableFile(const std::filesystem::path& program) {
  std::error_code ec;
  const auto status = std::filesystem::status(program, ec);
  const std::string name = program.string();
  if (!std::filesystem::exists(status)) {
    return fail(name + " not found");
  }
  if (!std::filesystem::is_regular_file(status)) {
    return fail(name + " is not a regular file");
  }
  // Asked of the system, which knows our user and groups, rather than read off the mode bits.
  if (::access(program.c_str(), X_OK) != 0) {
    return fail(name + " may not be run: it lacks the execute permission");
  }
  return program;
}

}  // namespace zel::platform
