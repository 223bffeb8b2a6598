/*
 * Runs the tests, unless the sole argument asks for the interface listing instead.
 */
#include <string_view>

#include <gtest/gtest.h>

#include "helpers.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == zel::platform::test::kListInterfacesFlag) {
    return zel::platform::test::printInterfaces();
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
