#include "platform/win32/paths_win32.h"

#include <string>

#include "platform/paths.h"
#include "platform/win32/win32.h"

namespace zel::platform {

std::filesystem::path executablePath(std::size_t initialSize) {
  // A path may be far longer than MAX_PATH; the system allows at most 32767 characters.
  constexpr std::size_t kLongest = 32768;
  std::wstring buffer(std::max<std::size_t>(initialSize, 1), L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      return {};
    }
    // A path cut to the buffer's size fills it completely (and, on older systems, is not
    // reported as an error).
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= kLongest) {
      return {};
    }
    buffer.resize(std::min(buffer.size() * 2, kLongest));
  }
}

std::filesystem::path executableDir() {
  return executablePath().parent_path();
}

}  // namespace zel::platform
