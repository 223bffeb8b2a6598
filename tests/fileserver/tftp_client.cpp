/*
 * Test support for a TFTP file server: it builds raw packets, exchanges them over UDP, and
 * supplies temporary files, a server running on its own thread and captured output to check. The
 * packet builders return plain byte vectors, so a test can send a malformed or oddly timed packet
 * as easily as a correct one. A client sends its request to the server's listening port, while
 * replies go to transfer_, the endpoint that sent the last received datagram. The waiting helpers
 * poll against a steady-clock deadline and report a timeout through their return value.
 */
#include "tftp_client.h"

#include <atomic>
#include <fstream>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

namespace zel::fileserver::testing {

using asio::ip::udp;

Bytes bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

namespace {

// High byte first, the network order TFTP uses: 0x0203 is appended as 02 03.
void put16(Bytes& packet, std::uint16_t value) {
  packet.push_back(static_cast<std::uint8_t>(value >> 8));
  packet.push_back(static_cast<std::uint8_t>(value & 0xff));
}

// The closing zero byte is the only thing that marks where a string ends in the packet, so text
// must not contain one itself.
void putText(Bytes& packet, std::string_view text) {
  packet.insert(packet.end(), text.begin(), text.end());
  packet.push_back(0);
}

Bytes request(std::uint16_t opcode, std::string_view filename, std::string_view mode,
              const OptionList& options) {
  Bytes packet;
  put16(packet, opcode);
  putText(packet, filename);
  putText(packet, mode);
  for (const auto& [name, value] : options) {
    putText(packet, name);
    putText(packet, value);
  }
  return packet;
}

// Reads the order put16 writes. There is no bounds check: the caller must know that at + 1 lies
// inside the packet.
std::uint16_t get16(const Bytes& packet, std::size_t at) {
  return static_cast<std::uint16_t>((packet[at] << 8) | packet[at + 1]);
}

}  // namespace

Bytes rrq(std::string_view filename, std::string_view mode, const OptionList& options) {
  return request(1, filename, mode, options);
}

Bytes wrq(std::string_view filename, std::string_view mode) {
  return request(2, filename, mode, {});
}

Bytes ack(std::uint16_t block) {
  Bytes packet;
  put16(packet, 4);
  put16(packet, block);
  return packet;
}

Bytes errorPacket(std::uint16_t code, std::string_view message) {
  Bytes packet;
  put16(packet, 5);
  put16(packet, code);
  putText(packet, message);
  return packet;
}

Bytes data(std::uint16_t block, std::string_view payload) {
  Bytes packet;
  put16(packet, 3);
  put16(packet, block);
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}

Bytes oack(const OptionList& options) {
  Bytes packet;
  put16(packet, 6);
  for (const auto& [name, value] : options) {
    putText(packet, name);
    putText(packet, value);
  }
  return packet;
}

// Code 1 is TFTP's "file not found".
Bytes serverError(std::string_view text) {
  return errorPacket(1, text);
}

// The number after n= is the block of a DATA or ACK packet or the code of an ERROR; in a request
// it is merely the first two characters of the filename. The quoted text starts after the opcode,
// shows at most 78 bytes and puts a dot for each unprintable one.
std::string describe(const Bytes& packet) {
  std::string out;
  if (packet.size() >= 4) {
    out = fmt::format("op={} n={} ", get16(packet, 0), get16(packet, 2));
  }
  out += fmt::format("[{} bytes]", packet.size());
  std::string text;
  for (std::size_t i = 2; i < packet.size() && i < 80; ++i) {
    char c = static_cast<char>(packet[i]);
    text += (c >= 32 && c < 127) ? c : '.';
  }
  return out + " \"" + text + "\"";
}

// Port 0 lets the system pick a free local port. The address is the client's own, while the server
// is always reached on 127.0.0.1.
TestClient::TestClient(std::uint16_t serverPort, const std::string& address)
    : socket_(io_, udp::endpoint(asio::ip::make_address(address), 0)),
      server_(asio::ip::make_address("127.0.0.1"), serverPort) {}

void TestClient::sendRequest(const Bytes& packet) {
  sendTo(server_, packet);
}

void TestClient::reply(const Bytes& packet) {
  sendTo(transfer_, packet);
}

void TestClient::sendTo(const udp::endpoint& to, const Bytes& packet) {
  socket_.send_to(asio::buffer(packet), to);
}

// Turns an asynchronous receive into a blocking one with a time limit. run_for returns early once
// the handler has run, and restart is needed because a finished run leaves io_ stopped.
std::optional<Datagram> TestClient::receive(std::chrono::milliseconds timeout) {
  std::optional<asio::error_code> result;
  std::size_t size = 0;
  udp::endpoint from;
  socket_.async_receive_from(asio::buffer(buffer_), from,
                             [&](const asio::error_code& ec, std::size_t n) {
                               result = ec;
                               size = n;
                             });
  io_.restart();
  io_.run_for(timeout);
  if (!result) {
    // The handler refers to local variables and buffer_, so it must finish before this function
    // returns. Cancelling completes it with an error, which becomes nullopt below.
    socket_.cancel();
    io_.restart();
    io_.run();
  }
  if (!result || *result) {
    return std::nullopt;
  }
  transfer_ = from;
  return Datagram{Bytes(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(size)),
                  from};
}

std::optional<Datagram> TestClient::receiveFrom(const udp::endpoint& from,
                                                std::chrono::milliseconds timeout) {
  // One deadline covers the whole wait, so datagrams from other senders are dropped without
  // extending it.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return std::nullopt;
    }
    auto got = receive(left);
    if (!got || got->from == from) {
      return got;
    }
  }
}

// Runs a whole read transfer, acknowledging each block. Gives nullopt on silence, a packet under 4
// bytes, an unexpected opcode or a block out of order; partial content is not returned.
std::optional<TestClient::Download> TestClient::download(const Bytes& requestPacket,
                                                         bool keepBlockNumbers) {
  Download result;
  // Like a real client, the request is sent again while no answer comes: a flooded listening
  // port may drop it.
  std::optional<Datagram> got;
  for (int i = 0; i < 10 && !got; ++i) {
    sendRequest(requestPacket);
    got = receive(std::chrono::seconds(1));
  }
  const auto peer = transfer_;
  std::uint16_t expected = 1;
  std::optional<std::uint16_t> last;
  for (bool firstPacket = true;; firstPacket = false) {
    if (!firstPacket) {
      got = receive();
      // A transfer started by a repeated request answers from another port: not ours.
      while (got && got->from != peer) {
        got = receive();
      }
      transfer_ = peer;
    }
    if (!got || got->bytes.size() < 4) {
      return std::nullopt;
    }
    ++result.packets;
    auto opcode = get16(got->bytes, 0);
    // An OACK is accepted only before the first data block and is answered with ACK 0. A repeated
    // one means that ACK was late or lost, so it is acknowledged again.
    if (opcode == 6 && expected == 1) {
      if (result.oack) {
        ++result.duplicates;
      }
      result.oack = got->bytes;
      reply(ack(0));
      continue;
    }
    if (opcode != 3) {
      return std::nullopt;
    }
    auto block = get16(got->bytes, 2);
    // This must come before the order check, since a repeated block no longer equals expected and
    // would end the download.
    if (last && block == *last) {
      ++result.duplicates;  // a retransmission: our ACK was late or lost
      reply(ack(block));
      continue;
    }
    if (keepBlockNumbers) {
      result.blockNumbers.push_back(block);
    }
    if (block != expected) {
      return std::nullopt;
    }
    result.content.append(got->bytes.begin() + 4, got->bytes.end());
    reply(ack(block));
    last = block;
    // Being 16 bits wide, this goes from 65535 to 0, so a long transfer continues only if the
    // server's next block is numbered 0.
    ++expected;
    // The block size is known from the OACK; the test files say which one applies.
    std::size_t blockSize = 512;
    if (result.oack) {
      std::string text(result.oack->begin() + 2, result.oack->end());
      // The length 8 keeps the zero byte in the search key, so the value begins right at + 8;
      // stoul stops at the zero that ends it.
      auto at = text.find(std::string("blksize\0", 8));
      if (at != std::string::npos) {
        blockSize = std::stoul(text.substr(at + 8));
      }
    }
    // A block shorter than the block size ends the transfer. With 512, a 1024-byte file takes
    // three blocks, the last one empty.
    if (got->bytes.size() - 4 < blockSize) {
      return result;
    }
  }
}

// The counter separates directories made within one process, the random number those of different
// processes.
TempDir::TempDir() {
  static std::atomic<int> counter = 0;
  std::random_device random;
  path_ = std::filesystem::temp_directory_path() /
          fmt::format("zel-fileserver-{}-{}", random(), counter++);
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// The name may contain subdirectories, which are created first. Binary mode keeps line endings
// exactly as given.
std::filesystem::path TempDir::write(const std::string& name, std::string_view content) const {
  auto path = path_ / name;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary);
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!file) {
    throw std::runtime_error("cannot write " + path.string());
  }
  return path;
}

// The standard fixes the mt19937 sequence, so a given seed and size yield the same bytes on every
// run.
std::string randomBytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (auto& c : out) {
    c = static_cast<char>(random() & 0xff);
  }
  return out;
}

// Listening happens before the thread starts, so port_ is known when the constructor returns, and
// a listen failure throws here instead of being lost on the thread.
RunningServer::RunningServer(ReadHandler handler, Settings settings, Journal* journal)
    : server_(std::move(handler), settings) {
  server_.setJournal(journal);
  if (auto r = server_.listen("127.0.0.1:0"); !r) {
    throw std::runtime_error(r.error().text());
  }
  port_ = server_.port();
  thread_ = zel::JThread([this] { (void)server_.serve(); });
}

// The body runs before any member is destroyed, so the server is told to stop while thread_ still
// exists.
RunningServer::~RunningServer() {
  server_.stop();
}

std::string CapturedOutput::Buffer::text() const {
  std::lock_guard lock(mu_);
  return text_;
}

// Returning not_eof matters when c is eof itself: the stream would otherwise read the result as a
// failure.
CapturedOutput::Buffer::int_type CapturedOutput::Buffer::overflow(int_type c) {
  if (c != traits_type::eof()) {
    std::lock_guard lock(mu_);
    text_.push_back(traits_type::to_char_type(c));
  }
  return traits_type::not_eof(c);
}

std::streamsize CapturedOutput::Buffer::xsputn(const char* s, std::streamsize n) {
  std::lock_guard lock(mu_);
  text_.append(s, static_cast<std::size_t>(n));
  return n;
}

std::string CapturedOutput::text() const {
  return buffer_.text();
}

// Searches all the text captured so far, so output written before the call counts too. The search
// precedes the deadline check, giving at least one look even with a zero limit.
bool CapturedOutput::waitFor(std::string_view part, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (text().find(part) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Only the first record that since(seq) returns is judged; no record yet means keep waiting.
bool waitForEnd(const Journal& journal, std::size_t seq, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto records = journal.since(seq);
    if (!records.empty() && records.front().end != TransferEnd::running) {
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Short times keep tests of lost packets quick; fields not set here keep their defaults.
Settings quickSettings() {
  Settings settings;
  settings.timeout = std::chrono::milliseconds(300);
  settings.retries = 5;
  settings.maxPause = std::chrono::milliseconds(20);
  return settings;
}

}  // namespace zel::fileserver::testing
