// The Win32 interruption handler, for the console's Ctrl-C, Ctrl-Break and window-close events
// (consoleEnding() in interruption.h says which).
//
// The system runs the handler on a thread of its own while the update's threads go on. In order:
//
//  1. every child is ended: the job they all run in is terminated, and the handler waits at most
//     2 s for them to be gone, so that the board's port is free by the time the program has
//     ended. The children share our console and process group, so the event reaches avrdude
//     too; ending the job makes sure of its end, whatever avrdude does with the event;
//  2. the console's modes from before raw mode are set back;
//  3. the line on standard error (interruption.h), after 2 so that its line breaks work;
//  4. the process ends with STATUS_CONTROL_C_EXIT, what Windows' own handler gives.
//
// It ends the process itself, with TerminateProcess, rather than returning FALSE for the
// system's handler to do it: the end is then the same whatever other handlers stand in the
// chain (one that returned TRUE would keep the program running), and no DLL's detach code or
// runtime exit function runs while the update's threads, stopped anywhere, may hold their locks.
// Nothing is lost by that: our output is unbuffered, and the system closes every handle (the
// serial port, the sockets, the job).
#include "platform/win32/interrupt_win32.h"

#include <atomic>
#include <string_view>

#include "platform/internal/interruption.h"
#include "platform/internal/signal_safe_table.h"
#include "platform/interrupt.h"
#include "platform/win32/win32.h"

namespace zel::platform {
namespace {

// Sized well beyond the one raw mode of an update.
constinit SignalSafeTable<interruption::SavedConsoleModes, 8> savedModes;
// Set by the event that ends the program; one that comes later waits for that.
constinit std::atomic<bool> ending{false};

constexpr int kChildWaitRounds = 200;
constexpr DWORD kChildWaitRound = 10;  // ms

bool anyChildRunning(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  return ::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info,
                                     nullptr) &&
         info.ActiveProcesses > 0;
}

void endChildren(DWORD code) {
  HANDLE job = interruption::childJob();
  if (job == nullptr || !::TerminateJobObject(job, code)) {
    return;
  }
  for (int round = 0; round < kChildWaitRounds && anyChildRunning(job); ++round) {
    ::Sleep(kChildWaitRound);
  }
}

void tellUser() {
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  const std::string_view line = interruptionLine(::GetConsoleMode(err, &mode) != 0);
  DWORD written = 0;
  ::WriteFile(err, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  if (const std::string_view warning = interruptionWarningText(); !warning.empty()) {
    ::WriteFile(err, warning.data(), static_cast<DWORD>(warning.size()), &written, nullptr);
    ::WriteFile(err, "\n", 1, &written, nullptr);
  }
}

BOOL WINAPI onConsoleEvent(DWORD event) {
  const auto end = consoleEnding(event);
  if (!end) {
    return FALSE;
  }
  if (ending.exchange(true)) {
    ::Sleep(INFINITE);
    return TRUE;
  }
  endChildren(end->exitCode);
  savedModes.forEach([](const interruption::SavedConsoleModes& m) { interruption::restore(m); });
  if (end->tellUser) {
    tellUser();
  }
  ::TerminateProcess(::GetCurrentProcess(), end->exitCode);
  return TRUE;
}

}  // namespace

void setInterruptionWarning(const char* line) {
  interruptionWarning.store(line);
}

namespace interruption {

HANDLE childJob() {
  static const HANDLE job = [] {
    // Not inheritable: a child that held the handle would keep the job, and with it itself,
    // alive after we are gone.
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
    HANDLE made = ::CreateJobObjectW(&attributes, nullptr);
    if (made == nullptr) {
      return made;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits,
                                   sizeof limits)) {
      ::CloseHandle(made);
      return HANDLE{};
    }
    return made;
  }();
  return job;
}

int addSavedModes(const SavedConsoleModes& saved) {
  return savedModes.add(saved);
}

void removeSavedModes(int slot) {
  savedModes.remove(slot);
}

void restore(const SavedConsoleModes& saved) {
  ::SetConsoleMode(saved.in, saved.inMode);
  if (saved.hasOut) {
    ::SetConsoleMode(saved.out, saved.outMode);
  }
}

}  // namespace interruption

void handleInterruptions() {
  // A Ctrl-C that the process was started to ignore (a new process group's) stays ignored: the
  // system then calls no handler for it.
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

}  // namespace zel::platform
