// zelflash-sim's board switches, each with what the board then does.
#include "sim/sim_options.h"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "sim/board.h"
#include "sim/console_client.h"
#include "sim/images.h"

namespace zel::sim {
namespace {

// Runs `line` at the prompt `prompt` and returns what it printed up to the next prompt.
std::string run(ConsoleClient& console, const std::string& line, const std::string& prompt) {
  // Taken before sending, so that output of earlier commands cannot satisfy a check.
  const std::size_t from = console.transcript().size();
  console.send(line + "\n");
  // The returned text begins with the echoed command, so checks should look for something the
  // command line does not itself contain. A timeout is recorded as a failure but does not end the
  // test; the caller then gets whatever had arrived.
  EXPECT_TRUE(console.waitFor(line + "\r\n") && console.waitFor(prompt)) << line;
  return console.transcript().substr(from);
}

TEST(SimOptions, EachBoardSwitchAndWhatTheBoardThenDoes) {
  const std::vector<std::uint8_t> bootloader = makeBootloaderImage(0x30000, 21);
  using Check = std::function<void(Board&, ConsoleClient&)>;
  const std::string old = "ab12> ";
  const std::string installed = "kestrel> ";
  // Each case gets a board of its own. The prompt a check waits for has to match its switches:
  // "kestrel> " with --sim-installed, otherwise "ab12> ".
  const struct Case {
    std::vector<std::string> switches;
    Check check;
  } cases[] = {
      {{"--sim-serial=ZEL:1 b"},
       [](Board& board, ConsoleClient&) {
         auto ports = board.serialPorts().detailedList();
         // A failed ASSERT leaves just this lambda, which keeps front() from being called on an
         // empty list; the loop then goes on to the next case.
         ASSERT_TRUE(ports && ports->size() == 1);
         EXPECT_EQ(ports->front().serialNumber, "ZEL:1 b");
       }},
      {{"--sim-serial="},
       [](Board& board, ConsoleClient&) {
         auto ports = board.serialPorts().detailedList();
         ASSERT_TRUE(ports && ports->size() == 1);
         EXPECT_EQ(ports->front().serialNumber, "");
         EXPECT_TRUE(ports->front().usb);
       }},
      {{"--sim-board-name=ZelPro"},
       [&](Board& board, ConsoleClient& console) {
         EXPECT_EQ(board.savedEnvironment()->at("board"), "ZelPro");
         EXPECT_NE(run(console, "printenv board", old).find("board=ZelPro\r\n"), std::string::npos);
       }},
      {{"--sim-no-crc32", "--sim-installed"},
       [&](Board&, ConsoleClient& console) {
         EXPECT_NE(run(console, "crc32 0x9f000000 0x10", installed)
                       .find("Unknown command 'crc32' - try 'help'\r\n"),
                   std::string::npos);
       }},
      {{"--sim-no-crc32"},  // the old one still has it
       [&](Board&, ConsoleClient& console) {
         EXPECT_NE(run(console, "crc32 0x9f000000 0x10", old).find("==> "), std::string::npos);
       }},
      {{"--sim-old-no-crc32"},
       [&](Board&, ConsoleClient& console) {
         EXPECT_NE(run(console, "crc32 0x9f000000 0x10", old)
                       .find("Unknown command 'crc32' - try 'help'\r\n"),
                   std::string::npos);
       }},
      {{"--sim-old-no-crc32", "--sim-installed"},  // the installed one still has it
       [&](Board&, ConsoleClient& console) {
         EXPECT_NE(run(console, "crc32 0x9f000000 0x10", installed).find("==> "),
                   std::string::npos);
       }},
      {{"--sim-corrupt-write=2"},
       [&](Board& board, ConsoleClient& console) {
         // RAM holds zeros: each copy writes 0x20000 of them.
         const std::vector<std::uint8_t> zeros(0x20000, 0);
         // The switch's 2 is kept as index 1, so only the middle copy may differ. The copies
         // around it show that the count is exact and that the fault strikes once. Erasing before
         // each copy is needed, as the same range is written three times.
         for (int copy = 1; copy <= 3; ++copy) {
           run(console, "erase 0x9f100000 +0x20000", old);
           EXPECT_NE(run(console, "cp.b 0x80000000 0x9f100000 0x20000", old).find("done"),
                     std::string::npos);
           const auto written = board.memory(0x9f100000, 0x20000);
           const auto bad = std::ranges::count_if(written, [](std::uint8_t b) { return b != 0; });
           EXPECT_EQ(bad, copy == 2 ? 1 : 0) << "copy " << copy;
         }
       }},
      {{"--sim-flash-ignores-console"},
       [&](Board&, ConsoleClient& console) {
         // The Ctrl-C goes out together with the command, so it arrives before the erase is over.
         // The expected text shows the sector erased in full and the interrupt appearing only at
         // the next prompt.
         console.send("erase 0x9f100000 +0x10000\n\x03");
         EXPECT_TRUE(console.waitFor("Erased 1 sectors\r\nab12> <INTERRUPT>\r\nab12> "));
       }},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.switches;
    // --sim-uboot puts the console at a prompt without a countdown to stop, --sim-fast keeps the
    // delays short, and "-bl" stands for an option that must pass through untouched.
    args.insert(args.end(), {"--sim-uboot", "--sim-fast", "-bl"});
    SCOPED_TRACE(testing::PrintToString(args));
    auto options = parseSimOptions(args, bootloader);
    ASSERT_TRUE(options) << options.error();
    EXPECT_EQ(options->arguments, std::vector<std::string>{"-bl"}) << "zelflash's own";
    // Declared before the port and the console, so it is destroyed after them and outlives its
    // open connection.
    Board board(options->scenario);
    auto port = board.serialPorts().open(board.portName(), 115200);
    ASSERT_TRUE(port) << port.error().text();
    ConsoleClient console(std::move(*port));
    c.check(board, console);
  }

  // Each is refused at a different point: a count below 1, a value that is no number, an unknown
  // switch, and a mode whose empty socket is noticed only after the loop.
  for (const char* wrong :
       {"--sim-corrupt-write=0", "--sim-corrupt-write=x", "--sim-bogus", "--sim-board-at="}) {
    auto options = parseSimOptions({wrong}, bootloader);
    EXPECT_FALSE(options) << wrong;
  }
}

}  // namespace
}  // namespace zel::sim
