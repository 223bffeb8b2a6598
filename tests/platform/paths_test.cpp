/*
 * Checks executableDir() against the running test program, which must keep the file name
 * platform_tests.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

namespace zel::platform {
namespace {

TEST(Paths, TheExecutableLiesInItsDirectory) {
  auto dir = executableDir();
  EXPECT_TRUE(dir.is_absolute()) << dir;
  EXPECT_TRUE(std::filesystem::exists(dir / "platform_tests")) << dir;
}

}  // namespace
}  // namespace zel::platform
