#include "platform/paths.h"

namespace zel::platform {
std::filesystem::path executableDir() { return {}; }
}  // namespace zel::platform
