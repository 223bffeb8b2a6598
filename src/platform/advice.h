// What the user is told to do where the fix depends on the system the program runs on: the
// right to serve UDP port 69, and what to check when no serial port is the board's. The platform
// record's System (platform/system.h) holds this system's; tests may give another system's.
//
// Header-only: constant texts, any thread.
#pragma once

#include <string_view>

namespace zel::platform {

struct Advice {
  // How to get the right to serve UDP port 69 (a port below 1024), as "...: DO THIS".
  std::string_view lowPortRights;
  // What to check about the board's serial port beside the cable and the board's power; empty
  // when nothing more: ", and ..." follows the cable's advice.
  std::string_view serialPortCheck;
};

inline constexpr Advice kWindowsAdvice{
    .lowPortRights =
        "run zelflash as administrator (right-click the console, \"Run as "
        "administrator\")",
    .serialPortCheck =
        ", and that Windows has a driver for it (Device Manager, \"Ports (COM & "
        "LPT)\")",
};
inline constexpr Advice kLinuxAdvice{
    .lowPortRights =
        "run zelflash as root, or allow it low ports (`setcap "
        "cap_net_bind_service=+ep zelflash`)",
    .serialPortCheck = "",
};
inline constexpr Advice kMacAdvice{
    .lowPortRights = "run zelflash as root (sudo)",
    .serialPortCheck = "",
};

}  // namespace zel::platform
