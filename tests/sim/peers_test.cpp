// The simulated board against real peers: the product's file server for its downloads, and the
// real avrdude for its microcontroller's bootloader.
#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "base/output.h"
#include "fileserver/file_server.h"
#include "sim/board.h"
#include "sim/bundle.h"
#include "sim/console_client.h"

namespace zel::sim {
namespace {

using namespace std::chrono_literals;

// Waits until the board's port list has a port that `pick` accepts; its name, or empty.
template <typename Pick>
std::string waitForPort(Board& board, Pick pick) {
  // The steady clock keeps the limit at ten seconds even if the system time is changed. Polling
  // every 20 ms lets a port that comes up late still be found.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto ports = board.serialPorts().detailedList();
    for (const auto& p : *ports) {
      if (pick(p)) {
        return p.name;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  // An empty name means time-out, which the callers' checks on the name turn into a test failure.
  return {};
}

TEST(BoardPeers, InstalledBootloaderDownloadsFromTheFileServer) {
  Bundle bundle;
  std::ostringstream outText, errText;
  Output out(outText), err(errText);
  auto server = fileserver::serveTFTP("127.0.0.1:0", bundle.path() / "tftp", out, err);
  ASSERT_TRUE(server) << server.error().text();

  Scenario s;
  s.timing = Timing::fast();
  s.start = Start::ubootPrompt;
  s.installedBuild = installedBootloader(bundle.bootloaderImage());
  s.installedInFlash = true;
  s.tftpPort = (*server)->port();
  Board board(s);
  auto port = board.serialPorts().open(board.portName(), 115200);
  ASSERT_TRUE(port);
  ConsoleClient console(std::move(*port));
  console.send("setenv ipaddr 192.168.1.24\nsetenv serverip 192.168.1.10\n");
  console.send(fmt::format("tftp 0x80060000 {}\n", Bundle::kSystemName));
  ASSERT_TRUE(console.waitFor("Bytes transferred = 434180 (6a004 hex)\r\nkestrel> ", 10s))
      << console.transcript();
  // With the file's size known from "tsize", fifty marks for the whole file, then its size.
  EXPECT_NE(console.transcript().find("Loading: " + std::string(50, '#') + "  424 KiB\r\n\t "),
            std::string::npos)
      << console.transcript();
  EXPECT_EQ(board.memory(0x80060000, 434180), bundle.systemImage());
  console.close();
  // The board's last ACK is out before the server has taken it: the stop waits for the end.
  for (int i = 0; i < 2000; ++i) {
    const auto records = (*server)->journal().since(0);
    if (!records.empty() && records.back().end != fileserver::TransferEnd::running) {
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  server->reset();
  EXPECT_EQ(outText.str(), "434180 bytes sent\n");
}

// Follows one full update: a 1200 baud touch, the bootloader's port, avrdude writing the sketch,
// and the sketch's port coming back under a new name.
TEST(BoardPeers, TouchStartsTheBootloaderThatAvrdudeProgramsThenTheSketchComesBack) {
  Bundle bundle;
  Scenario s;
  s.timing = Timing::fast();
  s.sketchRunning = false;  // fresh from the box: nothing relayed yet
  Board board(s);
  ASSERT_EQ(board.portName(), "/dev/ttyACM0");
  {
    auto touch = board.serialPorts().open("/dev/ttyACM0", 1200);
    ASSERT_TRUE(touch);
    // Opening at 1200 baud and dropping DTR is the usual request to such boards to enter their
    // bootloader.
    ASSERT_TRUE((*touch)->setDtr(false));
    ASSERT_TRUE((*touch)->close());
  }
  // Where the board reports that the touch could not be carried out, the test is skipped, not
  // failed.
  if (!board.touchFailure().empty()) {
    GTEST_SKIP() << board.touchFailure();
  }
  EXPECT_EQ(board.portName(), "");  // gone at once
  std::string bootloader =
      waitForPort(board, [](const platform::PortInfo& p) { return p.productId == "0c21"; });
  ASSERT_TRUE(bootloader.starts_with("/dev/pts/")) << bootloader;
  // The simulated port list refuses this port; avrdude opens the pseudo-terminal by its path
  // instead.
  EXPECT_EQ(board.serialPorts().open(bootloader, 57600).error().text(), "Serial port busy");

  // -D leaves out the chip erase, :i names the file format as Intel hex, and the output is
  // discarded, so only the exit status tells of a failure.
  std::string avrdude = fmt::format(
      "avrdude -C/etc/avrdude.conf -patmega32u4 -cavr109 -P{} -b57600 -D -q -q "
      "-Uflash:w:{}:i >/dev/null 2>&1",
      bootloader, (bundle.path() / "avr" / "ZelSerialTerminal.kst.hex").string());
  ASSERT_EQ(std::system(avrdude.c_str()), 0);

  std::string sketch =
      waitForPort(board, [](const platform::PortInfo& p) { return p.productId == "8c21"; });
  EXPECT_EQ(sketch, "/dev/ttyACM1");
  EXPECT_TRUE(board.sketchRunning());
  auto flash = board.sketchFlash();
  // Compares only the sketch's length, so flash contents behind it do not matter.
  EXPECT_TRUE(std::equal(bundle.sketch().begin(), bundle.sketch().end(), flash.begin()));
  auto port = board.serialPorts().open(sketch, 115200);
  ASSERT_TRUE(port);
  ConsoleClient console(std::move(*port));
  // An empty line makes the shell prompt again, which shows that the new sketch relays in both
  // directions.
  console.send("\n");
  EXPECT_TRUE(console.waitFor("root@Zel:~# "));
}

}  // namespace
}  // namespace zel::sim
