#include "platform/terminal.h"

namespace zel::platform {
std::unique_ptr<Terminal> makeTerminal() { return nullptr; }
}  // namespace zel::platform
