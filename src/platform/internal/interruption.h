// What an interruption does, apart from the calls that do it, so that the rules can be checked
// on any system: the line the user reads, and which of the Windows console's control events end
// the program.
//
// Internal to platform/. Header-only, so that it goes wherever the handlers go.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "base/screen.h"
#include "platform/interrupt.h"

namespace zel::platform {

// The bytes written on standard error. On a terminal the cursor may stand anywhere in a row when
// the interruption comes (behind the "^C" the terminal echoed, a prompt, a half-typed answer,
// the status line), so the line starts with a line break there; a file or a pipe gets none.
constexpr std::string_view interruptionLine(bool toTerminal) {
  constexpr std::string_view line = "\nInterrupted\n";
  static_assert(line.substr(1, line.size() - 2) == kInterruptedText);
  return toTerminal ? line : line.substr(1);
}

// Writes what an interruption tells the user through `write(const char*, std::size_t)`: on a
// terminal with a status line drawn (base/screen.h), the status line taken away first (blanks
// between carriage returns) and the line on its row; otherwise interruptionLine(); then the
// warning set, if any, on a line of its own. Calls only `write`, so it serves signal handlers.
template <typename Write>
void tellInterruption(bool toTerminal, Write write);

// The line set by setInterruptionWarning(), read by the handlers; null when none is set. Its
// status is stored before the line and read after it, so that a handler that sees a line sees
// its status.
inline constinit std::atomic<const char*> interruptionWarning{nullptr};
inline constinit std::atomic<int> interruptionWarningStatus{kInterruptedStatus};

// Both handlers' setInterruptionWarning().
inline void storeInterruptionWarning(const char* line, int status) {
  if (line == nullptr) {
    interruptionWarning.store(nullptr);
    interruptionWarningStatus.store(kInterruptedStatus);
    return;
  }
  interruptionWarningStatus.store(status);
  interruptionWarning.store(line);
}

// The exit status of the interruption now: the warning's, or kInterruptedStatus without one.
inline int interruptionStatus() {
  return interruptionWarning.load() != nullptr ? interruptionWarningStatus.load()
                                               : kInterruptedStatus;
}

// The warning's text with its line break, for the handlers (strlen is async-signal-safe); empty
// when none is set.
inline std::string_view interruptionWarningText() {
  const char* line = interruptionWarning.load();
  return line ? std::string_view(line, std::strlen(line)) : std::string_view();
}

template <typename Write>
void tellInterruption(bool toTerminal, Write write) {
  std::string_view line = interruptionLine(toTerminal);
  if (const std::size_t erase = toTerminal ? statusLineErasure() : 0; erase > 0) {
    static constexpr char kBlanks[] = "                                ";
    write("\r", 1);
    for (std::size_t left = erase; left > 0;) {
      const std::size_t n = left < sizeof kBlanks - 1 ? left : sizeof kBlanks - 1;
      write(kBlanks, n);
      left -= n;
    }
    write("\r", 1);
    line.remove_prefix(1);  // at the start of the status line's row, now empty
  }
  write(line.data(), line.size());
  if (const std::string_view warning = interruptionWarningText(); !warning.empty()) {
    write(warning.data(), warning.size());
    write("\n", 1);
  }
}

// The exit code that Windows' own handler gives a program that Ctrl-C ended,
// STATUS_CONTROL_C_EXIT: what ends the children. The program itself ends with
// interruptionStatus(), as on every system.
inline constexpr std::uint32_t kControlCExitCode = 0xC000013A;

// How the program ends on a console control event.
struct ConsoleEnding {
  bool tellUser;  // write interruptionLine(): the window is still there to show it
};

// What the console control event `event` (a CTRL_*_EVENT number of wincon.h) does: Ctrl-C (0)
// and Ctrl-Break (1) end the program with the line, the window closing (2) ends it without,
// since nothing can show the line any more and the system ends the program itself a few seconds
// later. Logoff (5) and shutdown (6) reach services only, an interactive program is gone by then;
// those and any other event are not ours and pass on to the next handler, the system's.
constexpr std::optional<ConsoleEnding> consoleEnding(std::uint32_t event) {
  switch (event) {
    case 0:
    case 1:
      return ConsoleEnding{.tellUser = true};
    case 2:
      return ConsoleEnding{.tellUser = false};
    default:
      return std::nullopt;
  }
}

}  // namespace zel::platform
