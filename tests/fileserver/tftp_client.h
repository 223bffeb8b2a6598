// Test helpers for the file server: a raw-UDP TFTP client that sends and checks packets byte for
// byte, a temporary image directory, and a Server running on an ephemeral loopback port.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "base/jthread.h"
#include "base/output.h"
#include "fileserver/server.h"

namespace zel::fileserver::testing {

using Bytes = std::vector<std::uint8_t>;
using OptionList = std::vector<std::pair<std::string, std::string>>;

Bytes bytes(std::string_view text);
// Request packets; `options` in order, each name and value with its zero byte.
Bytes rrq(std::string_view filename, std::string_view mode = "octet",
          const OptionList& options = {});
Bytes wrq(std::string_view filename, std::string_view mode = "octet");
Bytes ack(std::uint16_t block);
Bytes errorPacket(std::uint16_t code, std::string_view message);
// What the server is expected to send.
Bytes data(std::uint16_t block, std::string_view payload);
Bytes oack(const OptionList& options);
Bytes serverError(std::string_view text);

// Readable form of a packet for assertion messages.
std::string describe(const Bytes& packet);

struct Datagram {
  Bytes bytes;
  asio::ip::udp::endpoint from;
};

// A client socket on 127.0.0.1 (or another loopback address) with an ephemeral port. Not
// thread-safe.
class TestClient {
 public:
  explicit TestClient(std::uint16_t serverPort, const std::string& address = "127.0.0.1");

  // To the server's listening port.
  void sendRequest(const Bytes& packet);
  // To the transfer's port, learned from the last datagram received.
  void reply(const Bytes& packet);
  void sendTo(const asio::ip::udp::endpoint& to, const Bytes& packet);

  // The next datagram within `timeout`, or nothing.
  std::optional<Datagram> receive(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // The next datagram from `from` within `timeout`; others are skipped.
  std::optional<Datagram> receiveFrom(const asio::ip::udp::endpoint& from,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Sends `request`, ACKs an OACK with block 0 and every DATA packet, and returns the data, or
  // nothing if an ERROR, a packet out of order or a time-out came first.
  struct Download {
    std::string content;
    std::optional<Bytes> oack;
    std::size_t packets = 0;
    std::size_t duplicates = 0;               // retransmitted DATA packets seen
    std::vector<std::uint16_t> blockNumbers;  // only when asked for
  };
  std::optional<Download> download(const Bytes& request, bool keepBlockNumbers = false);

  asio::ip::udp::endpoint transferEndpoint() const { return transfer_; }
  std::uint16_t localPort() const { return socket_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint server_;
  asio::ip::udp::endpoint transfer_;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(70000);
};

// A directory under the system's temporary directory, removed with its contents at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  // Writes `content` into `name` below the directory; returns its path.
  std::filesystem::path write(const std::string& name, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// `size` bytes of deterministic pseudo-random data.
std::string randomBytes(std::size_t size, std::uint32_t seed = 1);

// A Server listening on 127.0.0.1 with an ephemeral port, served on a thread of its own; with
// `journal` when one is given.
class RunningServer {
 public:
  RunningServer(ReadHandler handler, Settings settings, Journal* journal = nullptr);
  ~RunningServer();
  std::uint16_t port() const { return port_; }
  Server& server() { return server_; }

 private:
  Server server_;
  std::uint16_t port_ = 0;
  zel::JThread thread_;  // last
};

// An Output whose text the test reads while other threads write to it.
class CapturedOutput {
 public:
  CapturedOutput() = default;
  Output& output() { return output_; }
  std::string text() const;
  // Waits until the text contains `part`, at most `limit`.
  bool waitFor(std::string_view part,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  class Buffer final : public std::streambuf {
   public:
    std::string text() const;

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

   private:
    mutable std::mutex mu_;  // guards text_
    std::string text_;
  };
  Buffer buffer_;
  std::ostream stream_{&buffer_};
  Output output_{stream_};
};

// The system's words for a missing file, as the platform layer gives them.
#ifdef _WIN32
inline constexpr std::string_view kNoSuchFile = "file not found (Windows error 2)";
#else
inline constexpr std::string_view kNoSuchFile = "No such file or directory";
#endif

// Waits until record `seq` of `journal` has ended (its end no longer running), at most `limit`;
// true when it has. A client's last ACK is out before the server has taken it: a test that stops
// the server right after a download waits for this first, or the stop may cut the transfer off.
bool waitForEnd(const Journal& journal, std::size_t seq,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

// Settings for tests: short waits so that time-outs do not slow the tests down.
Settings quickSettings();

}  // namespace zel::fileserver::testing
