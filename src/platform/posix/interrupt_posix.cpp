// The POSIX interruption handler, for SIGINT, SIGTERM and SIGHUP.
//
// It runs on whichever thread the signal reaches, at any point of that thread's work, so it
// calls only async-signal-safe functions (kill, waitid, tcsetattr, tcgetattr, write, nanosleep,
// _exit) and reads only lock-free atomics and SignalSafeTables.
// In order:
//
//  1. every recorded child gets SIGKILL. Children share our process group, so a Ctrl-C on the
//     terminal reaches avrdude by itself, but a signal sent to zelflash alone (kill <pid>) does
//     not; and SIGKILL also ends a child that is stopped or handles the signal itself. SIGTERM
//     first would buy nothing: avrdude has nothing to tidy that the system does not (its port
//     closes when it ends), and waiting for it would delay the end;
//  2. each terminal in raw mode gets its saved mode back;
//  3. the line on standard error (interruption.h), after 2 so that its line breaks work;
//  4. a wait of at most 2 s for the killed children to end (not reaping them), so that the
//     board's port is free by the time the shell sees the program end;
//  5. _exit with interruptionStatus(): 130 whichever signal it was, as on Windows, or the status
//     of the warning (a half-written bootloader), so that a script can tell the two apart.
#include "platform/posix/interrupt_posix.h"

#include <atomic>
#include <cerrno>

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "platform/internal/interruption.h"
#include "platform/internal/signal_safe_table.h"
#include "platform/interrupt.h"

namespace zel::platform {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

struct SavedMode {
  int fd;
  termios mode;
};

// Sized well beyond the one avrdude and the one raw mode of an update, for tests that run many.
constinit SignalSafeTable<pid_t, 64> children;
constinit SignalSafeTable<SavedMode, 8> savedModes;

// Threads between the start of making a child and its entry in `children`.
constinit std::atomic<int> starting{0};
// A signal that came while a child was being made, for the thread that made it to carry out.
constinit std::atomic<int> deferred{0};
// Set by the interruption that ends the program; one that comes later leaves it to that one.
constinit std::atomic<bool> ending{false};

constexpr int kChildWaitRounds = 2000;
constexpr timespec kChildWaitRound{0, 1'000'000};  // 1 ms: a killed child is gone in about one

bool anyChildRunning() {
  bool running = false;
  children.forEach([&running](pid_t pid) {
    siginfo_t info{};
    // WNOWAIT: the process layer reaps its children; until then the id stays this child's.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == 0) {
      running = true;
    }
  });
  return running;
}

void tellUser() {
  termios mode;
  tellInterruption(::tcgetattr(STDERR_FILENO, &mode) == 0, [](const char* bytes, std::size_t n) {
    (void)!::write(STDERR_FILENO, bytes, n);
  });
}

// Ends the program, unless another interruption is doing so already.
void endProgram() {
  if (ending.exchange(true)) {
    return;
  }
  children.forEach([](pid_t pid) { ::kill(pid, SIGKILL); });
  savedModes.forEach([](const SavedMode& m) { ::tcsetattr(m.fd, TCSANOW, &m.mode); });
  tellUser();
  for (int round = 0; round < kChildWaitRounds && anyChildRunning(); ++round) {
    ::nanosleep(&kChildWaitRound, nullptr);
  }
  ::_exit(interruptionStatus());
}

void onSignal(int sig) {
  const int savedErrno = errno;
  if (starting.load() > 0) {
    deferred.store(sig);
    // Still being made: the maker sees `deferred` once it has recorded the child.
    if (starting.load() > 0) {
      errno = savedErrno;
      return;
    }
    // Done meanwhile: the maker has either taken the signal or left it to us.
    if (deferred.exchange(0) == 0) {
      errno = savedErrno;
      return;
    }
  }
  endProgram();
  errno = savedErrno;
}

}  // namespace

void setInterruptionWarning(const char* line, int status) {
  storeInterruptionWarning(line, status);
}

namespace interruption {

int addChild(pid_t pid) {
  return children.add(pid);
}

void removeChild(int slot) {
  children.remove(slot);
}

StartingChild::StartingChild() {
  starting.fetch_add(1);
}

StartingChild::~StartingChild() {
  if (starting.fetch_sub(1) != 1) {
    return;
  }
  if (deferred.exchange(0) != 0) {
    endProgram();
  }
}

int addSavedMode(int fd, const termios& saved) {
  return savedModes.add(SavedMode{fd, saved});
}

void removeSavedMode(int slot) {
  savedModes.remove(slot);
}

}  // namespace interruption

void handleInterruptions() {
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  for (int sig : kSignals) {
    sigaddset(&action.sa_mask, sig);
  }
  // Setting a terminal's mode from a background process group would stop us with SIGTTOU.
  sigaddset(&action.sa_mask, SIGTTOU);
  action.sa_flags = SA_RESTART;
  for (int sig : kSignals) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) {
      continue;
    }
    ::sigaction(sig, &action, nullptr);
  }
}

}  // namespace zel::platform
