// The Windows platform tests' entry: GoogleTest, or one of the child modes of child.h.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child.h"
// clang-format off
#include "platform/win32/win32.h"
#include <shellapi.h>
// clang-format on

int main(int argc, char** argv) {
  int wargc = 0;
  wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &wargc);
  if (wargv != nullptr && wargc >= 2 && std::wstring(wargv[1]) == L"--child") {
    std::vector<std::wstring> args(wargv + 2, wargv + wargc);
    ::LocalFree(wargv);
    return zel::platform::test::runChild(args);
  }
  if (wargv != nullptr) {
    ::LocalFree(wargv);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
