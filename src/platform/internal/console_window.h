// Whether the console window a program runs in was made for it alone, and so closes when it
// ends: the rule, apart from the calls that ask Windows, so that every case can be checked
// without starting the program from Explorer.
//
// Windows gives a console program that is started outside any console (a double-click, a
// shortcut) a new console window, and closes that window when the program ends. A program
// started from cmd, PowerShell or Windows Terminal shares the shell's console instead, and the
// console's process list then holds the shell too.
//
// Internal to platform/. Header-only, so that it goes wherever the terminals go.
#pragma once

namespace zel::platform {

// What the system reports about the process's console.
struct ConsoleFacts {
  // The processes attached to the console, this one included (GetConsoleProcessList); 0 when
  // the process has no console or the count failed.
  unsigned long processes = 0;
  // Standard input reads the console, and standard output writes to it.
  bool inputIsConsole = false;
  bool outputIsConsole = false;
  // The program runs under Wine. There a console started from a Unix shell is the shell's
  // terminal, which stays open, yet it lists this process alone, as a double-click would.
  bool underWine = false;
};

// True when the console window was made for this process alone and shows what it writes, so
// that it closes, unread, when the process ends. Redirected input (a script feeding it) or output
// (a log) means someone else reads or keeps what happens, and the program must not wait.
constexpr bool windowClosesAtExit(const ConsoleFacts& facts) {
  return facts.processes == 1 && facts.inputIsConsole && facts.outputIsConsole && !facts.underWine;
}

}  // namespace zel::platform
