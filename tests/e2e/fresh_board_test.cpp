// A board fresh from the box: no serial-terminal sketch yet. The update touches its port at 1200
// baud, the real avrdude programs the sketch through the simulated microcontroller's bootloader,
// and the rest of the update runs on the sketch's port.
#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/jthread.h"
#include "e2e/update_fixture.h"
#include "e2e/update_harness.h"
#include "support/matchers.h"

namespace zel::e2e {
namespace {

// The bytes of an Intel hex file's data records, from address 0 on.
std::vector<std::uint8_t> hexData(const fs::path& path) {
  std::vector<std::uint8_t> data;
  std::ifstream in(path);
  for (std::string record; std::getline(in, record);) {
    if (record.size() < 11 || record.substr(7, 2) != "00") {
      continue;
    }
    const std::size_t count = std::stoul(record.substr(1, 2), nullptr, 16);
    const std::size_t address = std::stoul(record.substr(3, 4), nullptr, 16);
    data.resize(std::max(data.size(), address + count), 0xff);
    for (std::size_t i = 0; i < count; ++i) {
      data[address + i] =
          static_cast<std::uint8_t>(std::stoul(record.substr(9 + 2 * i, 2), nullptr, 16));
    }
  }
  return data;
}

const std::string kFound = "Found upload port:  ";

TEST(FreshBoard, SketchProgrammedThenTheWholeUpdate) {
  if (!haveAvrdude()) {
    GTEST_SKIP() << "avrdude is not installed";
  }
  Update update;
  update.scenario.sketchRunning = false;
  update.scenario.installedInFlash = true;
  const std::string firstPort = update.scenario.portPrefix + "0";

  const int status = update.run({});
  const std::string screen = update.terminal.screen.text() + update.terminal.errors.text();
  EXPECT_EQ(status, 0) << screen;

  // The programming, line by line, from the touch to the sketch's port.
  const auto lines = update.terminal.screen.lines();
  const auto start = std::ranges::find(lines, "Restarting in bootloader mode");
  ASSERT_NE(start, lines.end()) << screen;
  ASSERT_GE(lines.end() - start, 9) << screen;
  const std::vector<std::string> programming(start, start + 9);
  EXPECT_EQ(programming[1], "Get port list before reset");
  EXPECT_EQ(programming[2], "Wait for the port to disappear");
  EXPECT_EQ(programming[3], "Wait for the port to reappear");
  ASSERT_TRUE(programming[4].starts_with(kFound)) << screen;
  const std::string bootloaderPort = programming[4].substr(kFound.size());
  EXPECT_NE(bootloaderPort, firstPort);
  const fs::path avr = update.bundle.path() / "avr";
  EXPECT_EQ(programming[5],
            "Flashing with command:" + (avr / "bin" / "avrdude").string() + " -C" + avr.string() +
                "/etc/avrdude.conf -v -patmega32u4 -cavr109 -P" + bootloaderPort +
                " -b57600 -D -Uflash:w:" + (avr / "ZelSerialTerminal.kst.hex").string() + ":i");
  EXPECT_EQ(programming[6], "Wait for the port to disappear");
  EXPECT_EQ(programming[7], "Wait for the port to reappear");
  ASSERT_TRUE(programming[8].starts_with(kFound)) << screen;
  const std::string sketchPort = programming[8].substr(kFound.size());
  EXPECT_NE(sketchPort, firstPort);
  EXPECT_NE(sketchPort, bootloaderPort);

  // The microcontroller holds the sketch byte for byte, the rest of its flash erased.
  const std::vector<std::uint8_t> sketch = hexData(avr / "ZelSerialTerminal.kst.hex");
  ASSERT_FALSE(sketch.empty());
  const std::vector<std::uint8_t> flash = update.board->sketchFlash();
  ASSERT_GE(flash.size(), sketch.size());
  EXPECT_TRUE(std::equal(sketch.begin(), sketch.end(), flash.begin()));
  EXPECT_TRUE(std::all_of(flash.begin() + static_cast<std::ptrdiff_t>(sketch.size()), flash.end(),
                          [](std::uint8_t b) { return b == 0xff; }));

  // Then the update itself, on the sketch's port.
  EXPECT_TRUE(inOrder(lines, {"Found upload port:  " + sketchPort, "Rebooting the board",
                              "All done! Enjoy your updated Zel"}))
      << screen;
}

// Another program holds the board's port: the touch cannot open it, and the update stops there.
TEST(FreshBoard, PortHeldElsewhereStopsAtTheTouch) {
  Update update;
  update.scenario.sketchRunning = false;
  std::string heldPort;
  // The holder opens the port at once; the driver reaches the touch only after the file server's
  // trial run of one second.
  const int status = update.run({}, [&](sim::Board& board, zel::StopToken stop) {
    heldPort = board.portName();
    auto held = board.serialPorts().open(heldPort, 115200);
    ASSERT_TRUE(held.has_value()) << held.error().text();
    std::mutex mu;
    zel::ConditionVariableAny untilStopped;
    std::unique_lock lock(mu);
    untilStopped.wait(lock, stop, [] { return false; });
    (void)(*held)->close();
  });
  const std::string errors = update.terminal.errors.text();
  EXPECT_EQ(status, 1) << update.terminal.screen.text() << errors;
  EXPECT_THAT(errors, test::FullyMatches("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} "
                                         "1200bps Touch: Open port " +
                                         heldPort +
                                         ": Serial port busy\n"
                                         "Transcript for support: [^\n]+\n"));
  const auto lines = update.terminal.screen.lines();
  EXPECT_TRUE(inOrder(lines, {"Restarting in bootloader mode", "Get port list before reset"}));
  EXPECT_THAT(lines, ::testing::Not(::testing::Contains("Wait for the port to disappear")));
}

}  // namespace
}  // namespace zel::e2e
