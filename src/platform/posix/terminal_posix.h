// The POSIX terminal over chosen descriptors, for tests that put a pseudo-terminal in place of
// the process's own standard input, output and error.
#pragma once

#include <memory>

#include "platform/terminal.h"

namespace zel::platform {

// A Terminal that reads `in` and writes `out` and `err`. The descriptors stay the caller's and
// must outlive the terminal; makeTerminal() is this over 0, 1 and 2.
std::unique_ptr<Terminal> makeTerminal(int in, int out, int err);

}  // namespace zel::platform
