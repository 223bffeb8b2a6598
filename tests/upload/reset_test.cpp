/*
 * Runs differ(), waitReset() and reset() against scripted port lists and checks both the returned
 * port name and the exact lines printed. Each look at the ports takes the next listing, so the
 * order of a script stands for time passing. waitReset() is handed the list from before the touch,
 * while reset() takes that list itself as its first look. Waits run at kQuick, except where the
 * real length of the DTR pulse is measured.
 */
#include "upload/reset.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scripted_ports.h"

namespace zel::upload {
namespace {

using namespace std::chrono_literals;
using test::Listing;
using test::ScriptedPorts;
using Names = std::vector<std::string>;

// Every wait a tenth as long as the product's.
const platform::Pace kQuick(10);

struct DifferCase {
  const char* name;
  Names slice1;
  Names slice2;
  std::string expected;
};

// The expectations fit a count per name: being in the first list sets it to one, each entry in the
// second adds one, and a name left at exactly one is the answer. So {a, a} against nothing gives 1
// and yields a, nothing against {a, a} gives 2 and yields an empty string, and {a} against {a, a}
// gives 3.
TEST(Differ, CountsEachListAsTheBoardWatcherDoes) {
  const DifferCase cases[] = {
      {"equal lists", {"a", "b"}, {"a", "b"}, ""},
      {"both empty", {}, {}, ""},
      {"a port came", {"a", "b"}, {"a"}, "b"},
      {"a port went", {"a"}, {"a", "b"}, "b"},
      {"twice in the first list counts once", {"a", "a"}, {}, "a"},
      {"twice in the second list counts twice", {}, {"a", "a"}, ""},
      {"once in each and again in the second", {"a"}, {"a", "a"}, ""},
      {"order does not matter", {"b", "a"}, {"a", "b"}, ""},
      {"renamed: the first list's name first", {"c"}, {"b"}, "c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(differ(c.slice1, c.slice2), c.expected) << c.name;
  }
}

// One scripted wait: the list before, the listings the wait sees, the time-out.
struct WaitCase {
  // Becomes the end of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  Names beforeReset;
  // The first entry is already a look of the wait, as the list before is passed separately. In
  // NewName the third entry lacks acm0 and ends the first phase, the fourth is the second phase's
  // starting list, and acm1 in the sixth ends the wait.
  std::vector<Listing> script;
  std::chrono::seconds timeout;
  std::string output;
  std::string returned;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as raw bytes.
void PrintTo(const WaitCase& c, std::ostream* os) {
  *os << c.name;
}

class WaitReset : public ::testing::TestWithParam<WaitCase> {};

TEST_P(WaitReset, FollowsThePortList) {
  const WaitCase& c = GetParam();
  std::ostringstream text;
  Output out(text);
  ScriptedPorts ports(c.script);
  // "orig" is in no script, so getting it back shows that the wait fell back on the name it was
  // given.
  EXPECT_EQ(waitReset(out, ports, c.beforeReset, "orig", c.timeout, kQuick), c.returned);
  EXPECT_EQ(text.str(), c.output);
}

// The whole output only when the first phase saw a change and the second found nothing. A first
// phase that times out prints the port list between these two lines, so those cases spell their
// text out.
constexpr const char* kBothPhases =
    "Wait for the port to disappear\nWait for the port to reappear\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitReset,
    ::testing::Values(
        WaitCase{"NewName",
                 {"acm0", "S0"},
                 {Names{"acm0", "S0"}, Names{"acm0", "S0"}, Names{"S0"}, Names{"S0"}, Names{"S0"},
                  Names{"S0", "acm1"}},
                 10s,
                 std::string(kBothPhases) + "Found upload port:  acm1\n",
                 "acm1"},
        WaitCase{"SameNameBack",
                 {"acm0"},
                 {Names{}, Names{}, Names{"acm0"}},
                 10s,
                 std::string(kBothPhases) + "Found upload port:  acm0\n",
                 "acm0"},
        // Any port that comes or goes is taken for the board's.
        WaitCase{"OtherPortsTaken",
                 {"acm0"},
                 {Names{"acm0", "usb7"}, Names{"acm0", "usb7"}, Names{"usb7"}},
                 10s,
                 std::string(kBothPhases) + "Found upload port:  acm0\n",
                 "acm0"},
        WaitCase{
            "NoChange",
            {"acm0", "S0"},
            {Names{"acm0", "S0"}},
            1s,
            "Wait for the port to disappear\n[acm0 S0] <nil> \nWait for the port to reappear\n",
            "orig"},
        WaitCase{"NoChangeListingFails",
                 {},
                 {std::nullopt},
                 1s,
                 "Wait for the port to disappear\n[] Error while enumerating serial ports \n"
                 "Wait for the port to reappear\n",
                 "orig"},
        // A failed listing counts as empty: to the first phase the port has gone.
        WaitCase{"FailedListingLooksGone",
                 {"acm0"},
                 {std::nullopt, Names{}, Names{"acm1"}},
                 10s,
                 std::string(kBothPhases) + "Found upload port:  acm1\n",
                 "acm1"},
        WaitCase{"GoneNeverBack", {"acm0"}, {Names{"acm0"}, Names{}}, 1s, kBothPhases, "orig"},
        // The port is back under its old name before the second phase takes its list.
        WaitCase{
            "BackBeforeSecondPhase", {"acm0"}, {Names{}, Names{"acm0"}}, 1s, kBothPhases, "orig"}),
    [](const auto& param) { return std::string(param.param.name); });

struct ResetFixture : ::testing::Test {
  std::ostringstream text;
  Output out{text};
};

using Reset = ResetFixture;

TEST_F(Reset, WithoutWaitTouchesAndReturnsThePort) {
  ScriptedPorts ports({Names{"acm0"}});
  // The default pace keeps the real 200 ms that the last check measures; kQuick would cut the hold
  // to about 20 ms and fail it.
  auto port = reset(out, ports, "acm0", false, platform::Pace());
  ASSERT_TRUE(port.has_value()) << port.error().text();
  EXPECT_EQ(*port, "acm0");
  EXPECT_EQ(text.str(), "Restarting in bootloader mode\nGet port list before reset\n");
  ASSERT_EQ(ports.touches.size(), 1u);
  const auto& touch = ports.touches[0];
  EXPECT_EQ(touch.name, "acm0");
  EXPECT_EQ(touch.baud, 1200);
  EXPECT_THAT(touch.dtr, ::testing::ElementsAre(false));
  EXPECT_TRUE(touch.closed);
  // DTR is held low for 200 ms, at the product's pace, before the port is closed.
  EXPECT_GE(touch.closedAt - touch.dtrDropped, 200ms);
}

TEST_F(Reset, FindsTheBootloaderPort) {
  // The list before the touch, then the port gone for a while, then the bootloader's port.
  ScriptedPorts ports({Names{"acm0"}, Names{"acm0"}, Names{}, Names{}, Names{}, Names{"acm1"}});
  auto port = reset(out, ports, "acm0", true, kQuick);
  ASSERT_TRUE(port.has_value()) << port.error().text();
  EXPECT_EQ(*port, "acm1");
  EXPECT_EQ(text.str(),
            "Restarting in bootloader mode\nGet port list before reset\n"
            "Wait for the port to disappear\nWait for the port to reappear\n"
            "Found upload port:  acm1\n");
}

// The 10 s of a touch that the board does not answer, at a tenth of the pace.
TEST_F(Reset, TouchWithoutEffectGoesOnWithTheGivenName) {
  // The last entry repeats, so a single listing is a port list that stays unchanged however often
  // the wait looks.
  ScriptedPorts ports({Names{"acm0"}});
  auto port = reset(out, ports, "acm0", true, kQuick);
  ASSERT_TRUE(port.has_value()) << port.error().text();
  EXPECT_EQ(*port, "acm0");
  EXPECT_EQ(text.str(),
            "Restarting in bootloader mode\nGet port list before reset\n"
            "Wait for the port to disappear\n[acm0] <nil> \nWait for the port to reappear\n");
}

struct FailureCase {
  const char* name;
  bool listFails;
  std::optional<Error> openFails;
  std::optional<Error> dtrFails;
  std::string error;
  // A failed open leaves no record; a DTR failure comes after the open, so it leaves one.
  std::size_t touches;
};

TEST_F(Reset, FailuresComeBackWrappedWithoutAWait) {
  const FailureCase cases[] = {
      {"listing", true, std::nullopt, std::nullopt,
       "Get port list before reset: Error while enumerating serial ports", 0},
      {"open", false, Error::plain("Serial port busy"), std::nullopt,
       "1200bps Touch: Open port acm0: Serial port busy", 0},
      {"dtr", false, std::nullopt, Error::plain("Input/output error"),
       "1200bps Touch: Can't set DTR: Input/output error", 1},
  };
  for (const auto& c : cases) {
    std::ostringstream lines;
    Output quiet(lines);
    ScriptedPorts ports({c.listFails ? Listing{} : Listing{Names{"acm0"}}});
    ports.openFails = c.openFails;
    ports.dtrFails = c.dtrFails;
    // Waiting is asked for here, so the single list call checked below shows that the failure
    // returned before any wait.
    auto port = reset(quiet, ports, "acm0", true, kQuick);
    ASSERT_FALSE(port.has_value()) << c.name;
    EXPECT_EQ(port.error().text(), c.error) << c.name;
    EXPECT_EQ(lines.str(), "Restarting in bootloader mode\nGet port list before reset\n") << c.name;
    EXPECT_EQ(ports.listCalls, 1) << c.name;
    ASSERT_EQ(ports.touches.size(), c.touches) << c.name;
    // A port that was opened must be closed even when setting DTR failed.
    for (const auto& t : ports.touches) {
      EXPECT_TRUE(t.closed) << c.name;
    }
  }
}

}  // namespace
}  // namespace zel::upload
