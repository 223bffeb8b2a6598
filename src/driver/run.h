#pragma once
#include <string>
#include <vector>
#include "platform/platform.h"
namespace zel::driver {
int run(const std::vector<std::string>& arguments, platform::Platform& platform);
}
