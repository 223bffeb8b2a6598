// Where the program lies.
#pragma once

#include <filesystem>

namespace zel::platform {

// The directory that holds the running executable; the current directory ("") when the
// executable's path cannot be learned.
std::filesystem::path executableDir();

}  // namespace zel::platform
