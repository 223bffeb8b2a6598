// A flood at the file server's port while the board's bootloader erases its flash: requests
// that are never acknowledged, write requests and junk from another device on the network. The
// update completes, with both images written.
#include <algorithm>
#include <string>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/jthread.h"
#include "e2e/update_fixture.h"
#include "e2e/update_harness.h"

namespace zel::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr std::uint32_t kBootloaderAt = 0x9f000000;
constexpr std::uint32_t kSystemAt = 0x9f050000;

// A request of `opcode` for `name` in octet mode.
std::string request(char opcode, std::string_view name) {
  std::string packet{'\0', opcode};
  packet += name;
  packet += '\0';
  packet += "octet";
  packet += '\0';
  return packet;
}

class FileServerFlood : public UpdateFixture {};

TEST_F(FileServerFlood, DuringTheBootloaderEraseTheUpdateCompletes) {
  const int status = update.run({}, [this](sim::Board& board, zel::StopToken stop) {
    // Until the board erases the bootloader's sectors.
    while (board.received().find("erase 0x9f000000") == std::string::npos) {
      if (stop.stop_requested()) {
        return;
      }
      std::this_thread::sleep_for(5ms);
    }
    asio::io_context io;
    // Another device: the simulated board's downloads come from 127.0.0.1.
    asio::ip::udp::socket flooder(io, {asio::ip::make_address("127.0.0.2"), 0});
    const asio::ip::udp::endpoint server(asio::ip::make_address("127.0.0.1"),
                                         board.scenario().tftpPort);
    const std::string packets[] = {
        request('\1', sim::Bundle::kBootloaderName),  // never acknowledged
        request('\1', sim::Bundle::kSystemName),     request('\2', "upload.bin"),
        request('\1', "../../etc/passwd"),           std::string("\0\4\0\1", 4),
    };
    for (int i = 0; i < 1500 && !stop.stop_requested(); ++i) {
      asio::error_code ignored;
      flooder.send_to(asio::buffer(packets[i % std::size(packets)]), server, 0, ignored);
      if (i % 50 == 49) {
        std::this_thread::sleep_for(1ms);  // the tests' pace: the listening queue is not the point
      }
    }
  });

  EXPECT_EQ(status, 0) << screen();
  EXPECT_TRUE(inOrder(lines(), {"Flashing Bootloader", "Flashing sysupgrade image",
                                "All done! Enjoy your updated Zel"}))
      << screen();
  const auto& bootloader = update.bundle.bootloaderImage();
  EXPECT_TRUE(update.flashAt(kBootloaderAt, bootloader.size()) == bootloader);
  const auto& system = update.bundle.systemImage();
  EXPECT_TRUE(update.flashAt(kSystemAt, system.size()) == system);
  EXPECT_THAT(update.board->received(), HasSubstr("erase 0x9f000000"));
}

}  // namespace
}  // namespace zel::e2e
