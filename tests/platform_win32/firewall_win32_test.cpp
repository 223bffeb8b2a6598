// The Windows Firewall asked for real: an answer or the reason there is none, never a crash or a
// wait. Wine's firewall answers most questions with "not implemented".
#include <gtest/gtest.h>

#include "platform/firewall.h"
#include "platform/paths.h"
#include "platform/win32/paths_win32.h"
// clang-format off
#include "platform/win32/win32.h"
#include <objbase.h>
// clang-format on

namespace zel::platform {
namespace {

// The caller's thread is in a single-threaded COM apartment, as a program with a window's
// thread would be; the firewall is asked twice, and the apartment is still the caller's after.
TEST(WindowsFirewall, AnswersOrSaysWhyNotAndLeavesTheCallersApartmentAlone) {
  HRESULT before = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  ASSERT_TRUE(before == S_OK || before == S_FALSE) << std::hex << before;
  auto firewall = makeFirewall();
  ASSERT_TRUE(firewall->available());
  auto first = firewall->state();
  auto second = firewall->state();
  ASSERT_EQ(first.has_value(), second.has_value());
  for (const auto& answer : {first, second}) {
    if (answer) {
      EXPECT_FALSE(answer->activeProfiles.empty());
      EXPECT_EQ(answer->program, utf8Text(executablePath()));
    } else {
      EXPECT_FALSE(answer.error().text().empty());
    }
  }
  // The caller's apartment as it was: asking neither ended it nor changed its kind.
  EXPECT_EQ(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
  ::CoUninitialize();
  ::CoUninitialize();
}

}  // namespace
}  // namespace zel::platform
