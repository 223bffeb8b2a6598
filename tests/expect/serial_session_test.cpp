// The serial expect session over the simulated board's port.
#include "expect/serial_session.h"

#include <gtest/gtest.h>

#include "sim/board.h"

namespace zel::expect {
namespace {

using namespace std::chrono_literals;

sim::Scenario atLinuxShell() {
  sim::Scenario s;
  s.timing = sim::Timing::fast();
  return s;
}

TEST(SerialSpawn, NameWithoutPortGivesNoSession) {
  sim::Board board(atLinuxShell());
  auto spawned = serialSpawn(board.serialPorts(), "/dev/ttyNOTHING", 10s, {});
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error().text(), "Serial port not found");
  // Nothing was left open: the board's port opens.
  EXPECT_TRUE(board.serialPorts().open(board.portName(), 115200));
}

TEST(SerialSpawn, StoresUntilThePortClosesAndReportsOnceAfterIt) {
  sim::Board board(atLinuxShell());
  auto spawned = serialSpawn(board.serialPorts(), board.portName(), 10s,
                             {CheckDuration(100ms), Verbose(false)});
  ASSERT_TRUE(spawned) << spawned.error().text();
  SerialSession& s = *spawned;
  EXPECT_EQ(s.session().defaultTimeout(), 10s);
  EXPECT_EQ(s.session().checkDurationValue(), 100ms);

  ASSERT_TRUE(s.expecter().send("\n"));
  auto prompt = s.expecter().expect(RE2("root@"), -1ns);
  ASSERT_TRUE(prompt.ok()) << prompt.err->text();

  ASSERT_TRUE(s.expecter().close());
  // The port is still open, so the reader goes on: no value in the error queue yet.
  EXPECT_FALSE(s.errors()->receiveFor(100ms));

  // What the board says now is still stored in the session's pending output.
  ASSERT_TRUE(s.port().write("echo late\n"));
  std::string stored;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (stored.find("late\r\nroot@") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    char buffer[256];
    auto n = s.session().read(buffer);
    if (n) {
      stored.append(buffer, *n);
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  EXPECT_NE(stored.find("echo late\r\nlate\r\nroot@"), std::string::npos) << stored;

  ASSERT_TRUE(s.port().close());
  auto value = s.errors()->receiveFor(5s);
  ASSERT_TRUE(value);
  EXPECT_TRUE(*value);                         // the value for no error
  EXPECT_FALSE(s.errors()->receiveFor(50ms));  // exactly one
  s.close();
  EXPECT_FALSE(s.isOpen());
}

TEST(SerialSpawn, CloseEndsEverythingWhileTheBoardKeepsTalking) {
  sim::Board board(atLinuxShell());
  auto spawned = serialSpawn(board.serialPorts(), board.portName(), 10s, {});
  ASSERT_TRUE(spawned);
  ASSERT_TRUE(spawned->expecter().send("reboot -f\n"));
  auto banner = spawned->expecter().expect(RE2("Hit any key"), 5s);
  ASSERT_TRUE(banner.ok());
  auto errors = spawned->errors();
  spawned->close();  // mid-countdown, with output still coming
  EXPECT_EQ(errors->receiveFor(5s).value_or(fail("none")), Result{});
  // The port is free again, as the interactive console needs it.
  EXPECT_TRUE(board.serialPorts().open(board.portName(), 115200));
}

}  // namespace
}  // namespace zel::expect
