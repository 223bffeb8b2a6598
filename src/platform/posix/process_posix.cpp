#include "platform/process.h"

namespace zel::platform {
std::unique_ptr<Processes> makeProcesses() { return nullptr; }
}  // namespace zel::platform
