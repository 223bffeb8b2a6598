// Which of the Windows console's control events end the program, with the line for the user or
// without, by the rule of interruption.h.
#include "platform/internal/interruption.h"

#include <gtest/gtest.h>

namespace zel::platform {
namespace {

TEST(ConsoleEnding, CtrlCAndCtrlBreakTellTheUserTheClosingWindowDoesNotOthersPassOn) {
  static const struct {
    const char* event;
    std::uint32_t number;  // wincon.h's CTRL_*_EVENT
    bool ends;
    bool tellUser;
  } cases[] = {
      {"Ctrl-C", 0, true, true},
      {"Ctrl-Break", 1, true, true},
      {"the console window closing", 2, true, false},
      {"logoff (services only)", 5, false, false},
      {"shutdown (services only)", 6, false, false},
      {"an unknown event", 3, false, false},
  };
  for (const auto& c : cases) {
    const auto ending = consoleEnding(c.number);
    ASSERT_EQ(ending.has_value(), c.ends) << c.event;
    if (ending) {
      EXPECT_EQ(ending->tellUser, c.tellUser) << c.event;
    }
  }
}

// An interruption ends the program with 130, or with the status of the warning set; clearing the
// warning brings 130 back.
TEST(InterruptionStatus, Is130UnlessTheWarningSetGivesAnother) {
  EXPECT_EQ(interruptionStatus(), kInterruptedStatus);
  storeInterruptionWarning("Do not reset the board.", 3);
  EXPECT_EQ(interruptionStatus(), 3);
  storeInterruptionWarning(nullptr, 3);
  EXPECT_EQ(interruptionStatus(), kInterruptedStatus);
  EXPECT_EQ(interruptionWarningText(), "");
}

}  // namespace
}  // namespace zel::platform
