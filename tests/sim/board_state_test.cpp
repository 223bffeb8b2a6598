// What zelflash-sim --sim-board-state reads off the board, as the board's life changes it.
#include "sim/board_state.h"

#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "sim/console_client.h"
#include "sim/images.h"

namespace zel::sim {
namespace {

using namespace std::chrono_literals;

// Runs one board through its states in order; each step builds on the flash that the one before
// left behind.
TEST(BoardState, FollowsTheFlashTheWorkAndTheResets) {
  Scenario s;
  s.start = Start::ubootPrompt;
  s.timing = Timing::fast();
  // Slow enough for the "busy" check to fall within the erase of two sectors.
  s.timing.eraseSector = 300ms;
  s.installedBuild = installedBootloader(makeBootloaderImage(0x30000, 21));
  const std::vector<std::uint8_t> newSystem = makeSystemImage(0x20000, 9);
  Board board(s);
  auto port = board.serialPorts().open(board.portName(), 115200);
  ASSERT_TRUE(port);
  ConsoleClient console(std::move(*port));
  // Waits for the echo first, so that the prompt matched next is the one after this command. A
  // failed ASSERT leaves only the lambda, not the test.
  auto command = [&](const std::string& line, const std::string& prompt = "ab12> ") {
    console.send(line + "\n");
    ASSERT_TRUE(console.waitFor(line + "\r\n", 10s) && console.waitFor(prompt, 10s)) << line;
  };
  auto value = [&](const std::string& key) {
    std::istringstream lines(boardState(board, newSystem));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(key + "=")) {
        return line.substr(key.size() + 1);
      }
    }
    // Keeps a missing key apart from an empty value, which "board" has once the environment is
    // erased.
    return std::string("(none)");
  };

  EXPECT_EQ(boardState(board, newSystem),
            "bootloader=old\nsystem=old\nenvironment=saved\nboard=Zel\nboots=yes\nrepeats=0\n"
            "bricked=no\nbusy=none\n");

  command("printenv board");
  console.send("\n");  // taken as "repeat the last command"
  ASSERT_TRUE(console.waitFor("board=Zel\r\nab12> "));
  EXPECT_EQ(value("repeats"), "1");

  // 0x20000 bytes are two sectors of 0x10000, hence "Erased 2 sectors" below.
  console.send("erase 0x9f050000 +0x20000\n");
  ASSERT_TRUE(console.waitFor("Bank # 1 \r\n"));
  EXPECT_EQ(value("busy"), "erase");
  ASSERT_TRUE(console.waitFor("Erased 2 sectors\r\nab12> ", 10s));
  EXPECT_EQ(value("busy"), "none");
  EXPECT_EQ(value("system"), "erased");
  command("erase 0x9f040000 +0x10000");
  EXPECT_EQ(value("environment"), "erased");
  EXPECT_EQ(value("board"), "");

  command("erase 0x9f000000 +0x10000");  // a cut: the bootloader's first sector gone
  EXPECT_EQ(value("bootloader"), "partial");
  EXPECT_EQ(value("boots"), "no");
  // The running bootloader still answers; only a reset over the cut flash makes the brick.
  EXPECT_EQ(value("bricked"), "no");
  console.send("reset\n");
  ASSERT_TRUE(console.waitFor("resetting ...\r\n"));
  // The chip's thread sets the flag some time after printing the message, so this polls for about
  // a second.
  for (int i = 0; i < 100 && value("bricked") != "yes"; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(value("bricked"), "yes");
}

}  // namespace
}  // namespace zel::sim
