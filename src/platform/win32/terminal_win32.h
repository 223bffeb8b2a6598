// The Win32 terminal over chosen handles, for tests that put pipes or a console of their own in
// place of the process's standard input, output and error.
#pragma once

#include <memory>

#include "platform/terminal.h"
#include "platform/win32/win32.h"

namespace zel::platform {

// A Terminal that reads `in` and writes `out` and `err`. The handles stay the caller's and must
// outlive the terminal; makeTerminal() is this over the process's standard handles.
std::unique_ptr<Terminal> makeTerminal(HANDLE in, HANDLE out, HANDLE err);

// The length of `bytes` without an incomplete UTF-8 sequence at its end (one whose remaining
// bytes have not been written yet).
std::size_t completeUtf8Prefix(std::string_view bytes);

// True for a key event that ends waitForKey() on a console: a key pressed down, other than a
// modifier or lock key alone (Shift, Ctrl, Alt, the Windows keys, Caps/Num/Scroll Lock), so that
// Alt-Tab away from the window or Shift before a letter does not close it.
bool endsKeyWait(const KEY_EVENT_RECORD& key);

}  // namespace zel::platform
