// What the Win32 interruption handler (interrupt_win32.cpp) shares with the process and terminal
// layers: the job that every child runs in, and the saved modes of a console in raw mode.
//
// Internal to platform/.
#pragma once

#include "platform/win32/win32.h"

namespace zel::platform::interruption {

// The job object that each child process is put into, made on first use and kept until the
// process ends: the system closes it then, however the process ends, and that ends every
// process still in it (JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE). Null when it cannot be made.
HANDLE childJob();

// A console's input and output modes from before raw mode.
struct SavedConsoleModes {
  HANDLE in = nullptr;
  DWORD inMode = 0;
  HANDLE out = nullptr;
  DWORD outMode = 0;
  bool hasOut = false;  // whether the output is a console, with a mode to set back
};

// Records `saved`, which an interruption sets back, until removeSavedModes() with the returned
// slot. Record it before raw mode is set, and remove it after the modes have been set back.
[[nodiscard]] int addSavedModes(const SavedConsoleModes& saved);
void removeSavedModes(int slot);

// Sets back the modes of `saved`.
void restore(const SavedConsoleModes& saved);

}  // namespace zel::platform::interruption
