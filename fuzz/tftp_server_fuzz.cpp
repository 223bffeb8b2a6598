// libFuzzer target: the file server itself, in process on a loopback port, fed sequences of
// datagrams from several peers. Checks after every input that the server still serves, that its
// descriptors and its journal stay bounded, and that no byte of a file outside the image
// directory ever reached a peer (the directory holds links out of it, a FIFO and a directory).
//
// An input is a list of records: one byte for the peer (its low two bits: 127.0.0.1 to
// 127.0.0.4) and where to (bit 2: the listening port, else the port of the transfer the peer last
// heard from), one byte of length, then that many bytes of datagram.
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/output.h"
#include "fileserver/file_server.h"
#include "fileserver/server.h"

using namespace zel::fileserver;
namespace fs = std::filesystem;

namespace {

// What lies outside the image directory; no datagram may carry it.
constexpr std::string_view kSecret = "SECRET-OUTSIDE-THE-IMAGE-DIRECTORY";
constexpr std::size_t kJournalCeiling = 64;
constexpr std::size_t kMaxTransfers = 8;
constexpr std::size_t kThreads = 2;

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "tftp_server_fuzz: %s\n", what);
    std::abort();
  }
}

int openDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) {
      ++n;
    }
    ::closedir(d);
  }
  return n;
}

// The server's lines, dropped: only that the server goes on matters here.
class Discard final : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

struct Peer {
  explicit Peer(asio::io_context& io, const std::string& address)
      : socket(io, asio::ip::udp::endpoint(asio::ip::make_address(address), 0)) {
    socket.non_blocking(true);
  }
  asio::ip::udp::socket socket;
  asio::ip::udp::endpoint transfer;  // where the last datagram came from
};

struct World {
  World() {
    root = fs::temp_directory_path() / ("zel-tftp-server-fuzz-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const auto tftp = root / "tftp";
    fs::create_directories(tftp / "dir");
    std::string image;
    for (int i = 0; i < 3000; ++i) {
      image += static_cast<char>('a' + i % 26);
    }
    std::ofstream(tftp / "image.bin", std::ios::binary) << image;
    std::ofstream(tftp / "empty.bin", std::ios::binary);
    std::ofstream(root / "secret.txt", std::ios::binary) << kSecret;
    fs::create_symlink(root / "secret.txt", tftp / "out.bin");
    fs::create_symlink("../secret.txt", tftp / "up.bin");
    fs::create_symlink("image.bin", tftp / "in.bin");
    fs::create_symlink(root, tftp / "root");
    ::mkfifo((tftp / "fifo.bin").c_str(), 0600);

    Settings settings;
    settings.timeout = std::chrono::milliseconds(20);
    settings.retries = 2;
    settings.maxPause = std::chrono::milliseconds(2);
    settings.maxTransfers = kMaxTransfers;
    settings.maxTransfersPerAddress = 2;
    settings.threads = kThreads;
    server = std::make_unique<Server>(fileHandler(tftp, out, out), settings);
    server->setJournal(&journal);
    check(static_cast<bool>(server->listen("127.0.0.1:0")), "listen");
    listening = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), server->port());
    serving = std::thread([this] {
      (void)server->serve();
      ended = true;
    });
    for (const char* address : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
      peers.emplace_back(std::make_unique<Peer>(io, address));
    }
    baseline = openDescriptors();
  }

  // Reads what has come for every peer, waiting up to `ms` for the first datagram.
  void drain(int ms) {
    std::vector<pollfd> fds;
    for (auto& peer : peers) {
      fds.push_back({peer->socket.native_handle(), POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), ms) <= 0) {
      return;
    }
    for (auto& peer : peers) {
      for (;;) {
        asio::error_code ec;
        asio::ip::udp::endpoint from;
        const std::size_t n = peer->socket.receive_from(asio::buffer(buffer), from, 0, ec);
        if (ec) {
          break;
        }
        check(std::string_view(buffer.data(), n).find(kSecret) == std::string_view::npos,
              "a file outside the image directory was sent");
        check(n <= kMaxBlockSize + 4, "a datagram longer than a block");
        if (from != listening) {
          peer->transfer = from;
        }
      }
    }
  }

  fs::path root;
  Discard discard;
  std::ostream sink{&discard};
  zel::Output out{sink};
  Journal journal{kJournalCeiling};
  std::unique_ptr<Server> server;
  asio::ip::udp::endpoint listening;
  std::thread serving;
  std::atomic<bool> ended = false;
  asio::io_context io;
  std::vector<std::unique_ptr<Peer>> peers;
  std::array<char, 70000> buffer{};
  int baseline = 0;
};

World& world() {
  static World* w = new World;  // lives for the process: the server serves every input
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  World& w = world();
  std::size_t at = 0;
  int sent = 0;
  while (at + 2 <= size && sent < 64) {
    const std::uint8_t head = bytes[at];
    const std::size_t length = std::min<std::size_t>(bytes[at + 1], size - at - 2);
    const std::string_view datagram(reinterpret_cast<const char*>(bytes + at + 2), length);
    at += 2 + length;
    Peer& peer = *w.peers[head & 3];
    const bool toListener = (head & 4) != 0 || peer.transfer.port() == 0;
    asio::error_code ignored;
    peer.socket.send_to(asio::buffer(datagram.data(), datagram.size()),
                        toListener ? w.listening : peer.transfer, 0, ignored);
    ++sent;
    w.drain(1);
  }
  w.drain(2);
  check(!w.ended, "the server stopped serving");
  // Each transfer holds its socket and its file, and the cap bounds them; each event loop takes
  // its own three once it serves; a transfer cut off a moment ago may not have closed yet.
  check(openDescriptors() <=
            w.baseline + 2 * static_cast<int>(kMaxTransfers) + 3 * static_cast<int>(kThreads) + 8,
        "descriptors grow");
  check(w.journal.since(0).size() <= kJournalCeiling, "the journal grows");
  return 0;
}
