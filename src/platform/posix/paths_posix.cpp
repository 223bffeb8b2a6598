/*
 * Finds the directory of the running executable, asking the dynamic loader on macOS and reading
 * the /proc/self/exe link elsewhere; on failure the path is empty and no error is reported.
 */
#include <system_error>

#include "platform/paths.h"

#ifdef __APPLE__
#include <cstdint>
#include <vector>

#include <mach-o/dyld.h>
#endif

namespace zel::platform {
namespace {

#ifdef __APPLE__
std::filesystem::path executablePath() {
  std::uint32_t size = 0;
  // Without a buffer the call fails but stores the needed length in `size`.
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buffer(size + 1);
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) {
    return {};
  }
  std::error_code ec;
  auto path = std::filesystem::canonical(buffer.data(), ec);
  return ec ? std::filesystem::path() : path;
}
#else
std::filesystem::path executablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}
#endif

}  // namespace

std::filesystem::path executableDir() {
  return executablePath().parent_path();
}

}  // namespace zel::platform
