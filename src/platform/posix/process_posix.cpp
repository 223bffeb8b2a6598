// Processes with fork and exec: the argument list goes to the program as it is (no shell),
// standard input comes from /dev/null and each output goes to a pipe when one was asked for,
// else to /dev/null. Every descriptor of ours is close-on-exec, so the child holds only its own
// three. A program name without a slash is looked up in PATH, as a shell would.
//
// A running child is recorded for the interruption handler (interrupt_posix.h), which kills it;
// it stays in our process group, so that a Ctrl-C on the terminal reaches it as well.
//
// A child must not outlive us, however we end: avrdude, left behind by a SIGKILL, would go on
// holding the board's port that the next run needs. On Linux the child asks for SIGKILL when
// its parent goes (PR_SET_PDEATHSIG) before it runs the program, and then looks whether the
// parent went already, before the request: its parent is then no longer the process that forked
// it (comparing with 1 would miss a subreaper or a process namespace's own init). posix_spawn
// cannot make that request, hence fork. The signal comes when the THREAD that forked ends, not
// the process: so start() forks on the caller's thread, and the same thread must wait for the
// child (wait() and waitFor() fail on any other), which keeps that thread alive, blocked in the
// wait, for as long as the child runs; a Command destroyed unwaited kills and reaps its child
// first. macOS has no such request, nor anything else that ties a child's life to its parent's
// in the kernel (a watcher process could itself be killed the same way): there a child outlives
// a SIGKILL of ours, while every signal we can catch still ends it through the interruption
// handler.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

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

// The files that may run for `program`, in the order a shell tries them: the path itself when it
// has a slash, else the name in each directory of PATH.
std::vector<std::string> candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    return {program};
  }
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/bin:/usr/bin");
  std::vector<std::string> files;
  for (std::string dir; std::getline(dirs, dir, ':');) {
    files.push_back((dir.empty() ? std::string(".") : dir) + "/" + program);
  }
  return files;
}

// Everything the child needs, made before the fork: after it, the child may call only what is
// safe in a forked copy of a process with threads (no allocation, no locks).
struct ChildPlan {
  std::vector<std::string> files;  // candidates()
  std::vector<char*> argv;
  int out = -1;      // the stdout pipe's write end, or -1 for /dev/null
  int err = -1;      // the stderr pipe's write end, or -1 for /dev/null
  int report = -1;   // where a failed exec writes its errno (close-on-exec: gone once it runs)
  pid_t parent = 0;  // our process id, taken before the fork
};

// Makes the child's descriptor `target` `fd` (or /dev/null), not closed on exec.
bool placeDescriptor(int fd, int target, int nullFlags) {
  if (fd < 0) {
    fd = ::open("/dev/null", nullFlags | O_CLOEXEC);
    if (fd < 0) {
      return false;
    }
  }
  if (fd == target) {
    return ::fcntl(fd, F_SETFD, 0) == 0;
  }
  return ::dup2(fd, target) == target;
}

[[noreturn]] void failChild(int report, int err) {
  (void)!::write(report, &err, sizeof err);
  ::_exit(127);
}

// The child, from the fork to the program: never returns. Signals are all blocked on entry.
[[noreturn]] void runChild(const ChildPlan& plan) {
#ifdef __linux__
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    failChild(plan.report, errno);
  }
  // We went before the request was made: nobody would kill the child later.
  if (::getppid() != plan.parent) {
    ::_exit(127);
  }
#endif
  // Our handlers are no business of the program's (exec would drop them, but a signal that
  // came between the unblocking and the exec would run them here); SIGPIPE, which we ignore,
  // gets its default action back.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action {};
    if (::sigaction(sig, nullptr, &action) != 0) {
      continue;
    }
    if (action.sa_handler != SIG_DFL && (action.sa_handler != SIG_IGN || sig == SIGPIPE)) {
      struct sigaction defaults {};
      defaults.sa_handler = SIG_DFL;
      ::sigaction(sig, &defaults, nullptr);
    }
  }
  // The standard descriptors: output pipes first, so that /dev/null cannot take their numbers.
  if (!placeDescriptor(plan.out, 1, O_WRONLY) || !placeDescriptor(plan.err, 2, O_WRONLY) ||
      !placeDescriptor(-1, 0, O_RDONLY)) {
    failChild(plan.report, errno);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // As a shell: a file that is there but may not be run is reported over one that is missing.
  int failure = ENOENT;
  for (const std::string& file : plan.files) {
    ::execve(file.c_str(), plan.argv.data(), environ);
    if (errno == EACCES) {
      failure = EACCES;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      failure = errno;
      break;
    }
  }
  failChild(plan.report, failure);
}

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
    std::string path = program_.string();
    ChildPlan plan;
    plan.files = candidates(path);
    plan.argv.push_back(path.data());
    for (auto& arg : args_) {
      plan.argv.push_back(arg.data());
    }
    plan.argv.push_back(nullptr);
    plan.out = stdout_.writeEnd.get();
    plan.err = stderr_.writeEnd.get();
    auto report = makePipe();
    if (!report) {
      return fail(report.error());
    }
    plan.report = report->writeEnd.get();
    plan.parent = ::getpid();

    // Every signal blocked around the fork, so that none reaches the child before it has set
    // our handlers aside; the interruption handler's own comes in once the child is recorded.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    pid_t pid = -1;
    int forkError = 0;
    {
      interruption::StartingChild starting;
      pid = ::fork();
      if (pid == 0) {
        runChild(plan);
      }
      forkError = errno;
      if (pid > 0) {
        childSlot_ = interruption::addChild(pid);
      }
      pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    // The child has its copies of the write ends; ours must go so that the readers see the end.
    stdout_.writeEnd.reset();
    stderr_.writeEnd.reset();
    report->writeEnd.reset();
    if (pid < 0) {
      return fail(errnoError("start " + path, forkError));
    }
    started_ = true;
    pid_ = pid;
    starter_ = std::this_thread::get_id();
    // The report pipe ends at the exec, or brings the errno of what went wrong before it.
    int childError = 0;
    ssize_t got;
    while ((got = ::read(report->readEnd.get(), &childError, sizeof childError)) < 0 &&
           errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof childError)) {
      (void)collect(true);
      return fail(errnoError(path, childError));
    }
    return {};
  }

  Result wait() override {
    if (pid_ <= 0) {
      return fail(started_ ? "wait: already waited" : "wait: not started");
    }
    if (Result here = onStarter(); !here) {
      return here;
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
    if (Result here = onStarter(); !here) {
      return here;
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
  // The child dies with the thread that forked it (see the top): only that thread may wait.
  Result onStarter() const {
    if (std::this_thread::get_id() != starter_) {
      return fail("wait: not on the thread that started the program");
    }
    return {};
  }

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
  pid_t pid_ = -1;           // the running child, until it is reaped
  std::thread::id starter_;  // the thread that forked it
  int childSlot_ = -1;       // its record for the interruption handler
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
