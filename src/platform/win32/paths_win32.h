// The running executable's path on Windows.
#pragma once

#include <cstddef>
#include <filesystem>

namespace zel::platform {

// The full path of the running executable, read into a buffer that starts at `initialSize`
// characters and grows until the path fits; empty when it cannot be learned.
std::filesystem::path executablePath(std::size_t initialSize = 260);

}  // namespace zel::platform
