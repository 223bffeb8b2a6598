// The board first: whole updates on the simulated board whose downloads come from its own
// address, 192.168.1.24, while a peer on the same network tries to keep the file server from it.
// Each test runs in a network namespace of its own (the test's process moves into it before any
// thread starts), with the board's address and the peer's sixteen on its loopback interface, so
// that no packet leaves it. Where the namespace cannot be made the tests skip, naming why; with
// CI=true they fail instead.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/update_fixture.h"
#include "e2e/update_harness.h"
#include "real_uboot/own_network.h"

namespace zel::e2e {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

constexpr const char* kBoard = "192.168.1.24";
constexpr std::uint32_t kBootloaderAt = 0x9f000000;
constexpr std::uint32_t kSystemAt = 0x9f050000;

// The peer's sixteen addresses: 192.168.1.100 to 115.
std::string peer(int n) {
  return fmt::format("192.168.1.{}", 100 + n);
}

std::string request(std::string_view name) {
  std::string packet{'\0', '\1'};
  packet += name;
  packet += '\0';
  packet += "octet";
  packet += '\0';
  return packet;
}

// One peer socket on `address`, non-blocking.
std::unique_ptr<udp::socket> socketOn(asio::io_context& io, const std::string& address) {
  auto socket =
      std::make_unique<udp::socket>(io, udp::endpoint(asio::ip::make_address(address), 0));
  socket->non_blocking(true);
  return socket;
}

// What the peer does beside the update, until asked to stop.
using Peer = std::function<void(const udp::endpoint& server, zel::StopToken stop)>;

// Fills the server's cap in all, 64 transfers from the sixteen addresses (four each) that never
// acknowledge, and renews them every 2 s.
void fillTheCap(const udp::endpoint& server, zel::StopToken stop) {
  asio::io_context io;
  std::vector<std::unique_ptr<udp::socket>> sockets;
  for (int i = 0; i < 16; ++i) {
    sockets.push_back(socketOn(io, peer(i)));
  }
  const std::string packets[] = {request(sim::Bundle::kBootloaderName),
                                 request(sim::Bundle::kSystemName)};
  while (!stop.stop_requested()) {
    for (int n = 0; n < 64; ++n) {
      asio::error_code ignored;
      sockets[n % 16]->send_to(asio::buffer(packets[n % 2]), server, 0, ignored);
    }
    for (int i = 0; i < 200 && !stop.stop_requested(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }
}

// Requests with the board's own address as their source, every 250 ms, never acknowledged.
void asTheBoard(const udp::endpoint& server, zel::StopToken stop) {
  asio::io_context io;
  auto socket = socketOn(io, kBoard);
  const std::string packets[] = {request(sim::Bundle::kBootloaderName),
                                 request(sim::Bundle::kSystemName)};
  for (int n = 0; !stop.stop_requested(); ++n) {
    asio::error_code ignored;
    socket->send_to(asio::buffer(packets[n % 2]), server, 0, ignored);
    std::this_thread::sleep_for(250ms);
  }
}

// 64 slow readers, four from each of the sixteen addresses: each acknowledges every block 0.9 s
// after it came, and asks again when its transfer has been silent for 3 s.
void slowReaders(const udp::endpoint& server, zel::StopToken stop) {
  asio::io_context io;
  struct Reader {
    std::unique_ptr<udp::socket> socket;
    std::optional<std::pair<udp::endpoint, std::uint16_t>> due;  // the ACK to send, and to whom
    Clock::time_point dueAt;
    Clock::time_point heard;
  };
  std::vector<Reader> readers;
  const std::string ask = request(sim::Bundle::kSystemName);
  for (int i = 0; i < 64; ++i) {
    readers.push_back({socketOn(io, peer(i % 16)), std::nullopt, {}, Clock::now()});
    asio::error_code ignored;
    readers.back().socket->send_to(asio::buffer(ask), server, 0, ignored);
  }
  std::vector<std::uint8_t> buffer(2048);
  while (!stop.stop_requested()) {
    const auto now = Clock::now();
    for (Reader& r : readers) {
      asio::error_code ec;
      udp::endpoint from;
      const std::size_t n = r.socket->receive_from(asio::buffer(buffer), from, 0, ec);
      if (!ec && n >= 4 && buffer[1] == 3) {
        r.due = {{from, static_cast<std::uint16_t>(buffer[2] << 8 | buffer[3])}};
        r.dueAt = now + 900ms;
        r.heard = now;
      }
      if (r.due && now >= r.dueAt) {
        const std::uint8_t ack[] = {0, 4, static_cast<std::uint8_t>(r.due->second >> 8),
                                    static_cast<std::uint8_t>(r.due->second)};
        r.socket->send_to(asio::buffer(ack), r.due->first, 0, ec);
        r.due.reset();
      }
      if (now - r.heard > 3s) {
        r.socket->send_to(asio::buffer(ask), server, 0, ec);
        r.heard = now;
      }
    }
    std::this_thread::sleep_for(5ms);
  }
}

class BoardFirst : public UpdateFixture {
 protected:
  void SetUp() override {
    UpdateFixture::SetUp();
    if (IsSkipped()) {
      return;
    }
    std::vector<std::string> addresses = {"192.168.1.10", kBoard};
    for (int i = 0; i < 16; ++i) {
      addresses.push_back(peer(i));
    }
    if (auto failure = real_uboot::enterOwnNetwork(addresses)) {
      const char* ci = std::getenv("CI");
      if (ci && std::string(ci) == "true") {
        FAIL() << "no network namespace of the test's own: " << *failure;
      }
      GTEST_SKIP() << "no network namespace of the test's own: " << *failure;
    }
  }
};

TEST_F(BoardFirst, TheUpdateCompletesWhateverThePeerDoes) {
  const struct {
    const char* name;
    Peer peer;
  } cases[] = {
      {"the cap in all filled from 16 addresses, renewed every 2 s", fillTheCap},
      {"requests with the board's address every 250 ms", asTheBoard},
      {"64 slow readers", slowReaders},
  };
  for (const auto& c : cases) {
    Update one;
    one.scenario.tftpFrom = kBoard;  // the old bootloader: both images are downloaded
    const int status = one.run({}, [&](sim::Board& board, zel::StopToken stop) {
      const udp::endpoint server(asio::ip::make_address("127.0.0.1"), board.scenario().tftpPort);
      c.peer(server, stop);
    });
    const std::string screen = one.terminal.screen.text() + one.terminal.errors.text();
    EXPECT_EQ(status, 0) << c.name << "\n" << screen;
    EXPECT_TRUE(inOrder(
        one.terminal.screen.lines(),
        {"Flashing Bootloader", "Flashing sysupgrade image", "All done! Enjoy your updated Zel"}))
        << c.name << "\n"
        << screen;
    const auto& bootloader = one.bundle.bootloaderImage();
    EXPECT_TRUE(one.flashAt(kBootloaderAt, bootloader.size()) == bootloader) << c.name;
    const auto& system = one.bundle.systemImage();
    EXPECT_TRUE(one.flashAt(kSystemAt, system.size()) == system) << c.name;
  }
}

}  // namespace
}  // namespace zel::e2e
