// System: what this build of zelflash runs on, for the few texts and the advice that differ
// between Windows and the POSIX systems. The platform record (platform/platform.h) carries it, so
// that a test may ask for the other system's advice.
#pragma once

#include <string_view>

namespace zel::platform {

struct System {
  bool windows = false;            // the hints give Windows' firewall command
  std::string_view programSuffix;  // how the file of a program named without one ends: ".exe"
};

// The system this program was built for.
#ifdef _WIN32
inline constexpr System kThisSystem{true, ".exe"};
#else
inline constexpr System kThisSystem{false, ""};
#endif

}  // namespace zel::platform
