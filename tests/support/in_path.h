// Small helpers of the tests that start the machine's own programs (QEMU, mkimage).
#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <unistd.h>

#include "base/error.h"

namespace zel::test {

// `name` found in PATH as a program that can be run, or nothing.
inline std::optional<std::filesystem::path> inPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

// "what: " and errno's text.
inline Error systemError(std::string_view what) {
  return Error::plain(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace zel::test
