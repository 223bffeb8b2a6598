// Interruptions: the user's Ctrl-C and the system's requests that the program end.
//
// Once handleInterruptions() has been called, each of these ends the whole program at once,
// whatever stage the update is in:
//
//  - POSIX: SIGINT (Ctrl-C), SIGTERM, SIGHUP (the terminal window closed);
//  - Windows: Ctrl-C, Ctrl-Break and the console window closing.
//
// Before the program goes, the programs that Processes started (avrdude) are killed and waited
// for, a terminal in raw mode gets back the mode it had, and kInterruptedText is written on
// standard error on a line of its own (not when the console window closes). The program then
// ends with the same exit status on every system, whatever the interruption was:
// kInterruptedStatus (130, what a shell shows for a program that Ctrl-C ended), or the status set
// with the warning below. The serial ports close with the process.
//
// The interactive console's raw mode passes Ctrl-C to the board as a key, so there it is no
// interruption; SIGTERM, SIGHUP, Ctrl-Break and closing the window still are.
//
// Whatever a running program is doing when it is killed stays half done: while avrdude writes
// the microcontroller's flash, or the board writes its own, nothing here can stop the board.
#pragma once

#include <string_view>

namespace zel::platform {

inline constexpr std::string_view kInterruptedText = "Interrupted";

// The exit status of an interrupted program, unless setInterruptionWarning() gave another.
inline constexpr int kInterruptedStatus = 130;

// Installs the handlers, for the whole process. main() calls it once, before the update; tests
// that run the update inside their own process never do, so they keep their own handlers. On
// POSIX a signal that was ignored when the program started (nohup's SIGHUP, a background job's
// SIGINT) stays ignored.
void handleInterruptions();

// While set, an interruption writes `line` on standard error after kInterruptedText, on a line of
// its own: what the user must know when the run ends there, and what to do next (the bootloader
// may be half-written; run zelflash again). The program then ends with `status`. `line` must be a
// NUL-terminated text that lives as long as the program, such as a string literal; nullptr
// clears it, and the status is kInterruptedStatus again. May be called from any thread.
void setInterruptionWarning(const char* line, int status = kInterruptedStatus);

}  // namespace zel::platform
