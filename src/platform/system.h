// System: what this build of zelflash runs on, for the few texts and the advice that differ
// between Windows and the POSIX systems (platform/advice.h). The platform record
// (platform/platform.h) carries it, so that a test may ask for another system's.
#pragma once

#include <string_view>

#include "platform/advice.h"

namespace zel::platform {

struct System {
  bool windows = false;            // the hints give Windows' firewall command
  std::string_view programSuffix;  // how the file of a program named without one ends: ".exe"
  Advice advice;                   // what the user is told to do where the fix differs
};

// The system this program was built for.
#if defined(_WIN32)
inline constexpr System kThisSystem{true, ".exe", kWindowsAdvice};
#elif defined(__APPLE__)
inline constexpr System kThisSystem{false, "", kMacAdvice};
#else
inline constexpr System kThisSystem{false, "", kLinuxAdvice};
#endif

}  // namespace zel::platform
