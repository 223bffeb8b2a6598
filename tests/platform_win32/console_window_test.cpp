// When the console window closes with the program: the rule over what Windows reports, for the
// ways a program is started.
#include "platform/internal/console_window.h"

#include <gtest/gtest.h>

namespace zel::platform {
namespace {

TEST(WindowClosesAtExit, OnlyForAConsoleMadeForThisProgramAlone) {
  static const struct {
    const char* start;
    ConsoleFacts facts;
    bool closes;
  } cases[] = {
      {"a double-click in Explorer", {1, true, true, false}, true},
      {"from cmd or PowerShell", {2, true, true, false}, false},
      {"from cmd started by another shell", {3, true, true, false}, false},
      {"without a console (a service, a GUI parent)", {0, false, false, false}, false},
      {"the process count failed", {0, true, true, false}, false},
      {"a console of its own, input from a file", {1, false, true, false}, false},
      {"a console of its own, output to a log", {1, true, false, false}, false},
      {"Wine on a Unix terminal", {1, true, true, true}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windowClosesAtExit(c.facts), c.closes) << c.start;
  }
}

}  // namespace
}  // namespace zel::platform
