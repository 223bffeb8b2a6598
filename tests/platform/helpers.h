// Small helpers of the platform tests.
#pragma once

#include <string>
#include <string_view>

#include "base/io.h"

namespace zel::platform::test {

// The flag that makes platform_tests print this machine's interface listing and exit, so that a
// test can run it inside a network namespace of its own.
inline constexpr std::string_view kListInterfacesFlag = "--list-interfaces";

// Prints the interface listing as the network test compares it; 0 on success, 3 on failure.
int printInterfaces();

// Everything `reader` yields until its end, or the text of the error that ended it first.
std::string readAll(Reader& reader);

}  // namespace zel::platform::test
