// The file server as the driver starts it, with real TFTP clients as peers: curl, tftp-hpa and
// atftp download an image byte for byte; the trial run, the listen failure, the cut-off at
// destruction and a load of parallel transfers beside a flood of junk.
#include "fileserver/file_server.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <asio/ip/udp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/jthread.h"
#include "tftp_client.h"

namespace zel::fileserver {
namespace {

using namespace std::chrono_literals;
using testing::CapturedOutput;
using testing::rrq;
using testing::TempDir;
using testing::TestClient;

constexpr std::size_t kImageSize = 6946820;

std::string readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(ServedPath, JoinsAndRefuses) {
  const std::filesystem::path dir = "/srv/zel/tftp";
  static const struct {
    const char* name;
    std::optional<std::filesystem::path> expected;
  } cases[] = {
      {"image.bin", "/srv/zel/tftp/image.bin"},
      {"sub/image.bin", "/srv/zel/tftp/sub/image.bin"},
      {"sub/../image.bin", "/srv/zel/tftp/image.bin"},
      {"./image.bin", "/srv/zel/tftp/image.bin"},
      {"a//b", "/srv/zel/tftp/a/b"},
#ifndef _WIN32
      {"\xff\xfe.bin", "/srv/zel/tftp/\xff\xfe.bin"},  // bytes, where paths are bytes
#endif
      {"..", std::nullopt},
      {"../image.bin", std::nullopt},
      {"sub/../../image.bin", std::nullopt},
      {"../tftp/image.bin", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"//host/share", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = servedPath(dir, c.name);
    if (c.expected) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, *c.expected) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name << " -> " << *got;
      EXPECT_EQ(got.error().text(),
                fmt::format("open {}: the name leads outside the image directory", c.name));
    }
  }
}

TEST(ServedPath, RefusesNamesWindowsWouldNotTakeAsPlainFiles) {
  for (const char* name : {"CON", "nul.txt", "sub/COM1", "aux", "image.bin:stream", "C:/boot.ini",
                           "sub\\image.bin", "image.bin.", "image.bin ", "sub./image.bin"}) {
    auto got = servedPath("/srv/zel/tftp", name);
    ASSERT_FALSE(got) << name << " -> " << *got;
    EXPECT_EQ(got.error().text(), fmt::format("open {}: the name is not a plain file name", name));
  }
}

#ifdef _WIN32
// Windows names files in UTF-16: a name whose bytes are not UTF-8 names no file there.
TEST(ServedPath, RefusesANameThatIsNotUtf8WherePathsAreText) {
  auto got = servedPath("C:/zel/tftp", "\xff\xfe.bin");
  ASSERT_FALSE(got) << *got;
  EXPECT_EQ(got.error().text(), "open \xff\xfe.bin: the name is not UTF-8 text");
}
#endif

TEST(ShownOnTerminal, ControlBytesAreWrittenOut) {
  EXPECT_EQ(shownOnTerminal("plain %s {} ä"), "plain %s {} ä");
  EXPECT_EQ(shownOnTerminal("a\x1b[2Jb\rc\nd\x7f"), "a\\x1b[2Jb\\x0dc\\x0ad\\x7f");
}

// One file server per test program run, with the image in its directory.
class RealClients : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    image_ = new std::string(testing::randomBytes(kImageSize, 7));
    dir_->write("tftp/image.bin", *image_);
    out_ = new CapturedOutput;
    err_ = new CapturedOutput;
    // Every client here comes from 127.0.0.1, many at once: room for all of them.
    Settings settings;
    settings.maxTransfers = 256;
    settings.maxTransfersPerAddress = 256;
    auto server =
        serveTFTP("127.0.0.1:0", dir_->path() / "tftp", out_->output(), err_->output(), settings);
    ASSERT_TRUE(server) << server.error().text();
    server_ = server->release();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete out_;
    delete err_;
    delete image_;
    delete dir_;
  }

  // Runs `command` with PORT, NAME and OUT filled in; returns the downloaded bytes.
  static std::string fetch(const std::string& command, const std::string& local) {
    auto path = (dir_->path() / local).string();
    auto line = fmt::format(fmt::runtime(command), fmt::arg("port", server_->port()),
                            fmt::arg("name", "image.bin"), fmt::arg("out", path));
    int status = std::system((line + " >/dev/null 2>&1").c_str());
    EXPECT_EQ(status, 0) << line;
    return readFile(path);
  }

  static inline TempDir* dir_ = nullptr;
  static inline std::string* image_ = nullptr;
  static inline CapturedOutput* out_ = nullptr;
  static inline CapturedOutput* err_ = nullptr;
  static inline FileServer* server_ = nullptr;
};

const struct {
  const char* name;
  const char* command;
} kClients[] = {
    {"curl", "curl -sS --max-time 120 -o {out} tftp://127.0.0.1:{port}/{name}"},
    {"curl 1468",
     "curl -sS --max-time 120 --tftp-blksize 1468 -o {out} tftp://127.0.0.1:{port}/{name}"},
    {"curl 65464",
     "curl -sS --max-time 120 --tftp-blksize 65464 -o {out} tftp://127.0.0.1:{port}/{name}"},
    {"curl no options",
     "curl -sS --max-time 120 --tftp-no-options -o {out} tftp://127.0.0.1:{port}/{name}"},
    {"tftp-hpa", "tftp -m binary 127.0.0.1 {port} -c get {name} {out}"},
    {"atftp", "atftp -g -r {name} -l {out} 127.0.0.1 {port}"},
    {"atftp 1428",
     "atftp --option \"blksize 1428\" --option \"tsize 0\" -g -r {name} -l {out} "
     "127.0.0.1 {port}"},
};

TEST_F(RealClients, EachDownloadsTheImage) {
  int n = 0;
  for (const auto& client : kClients) {
    auto got = fetch(client.command, fmt::format("one-{}", n++));
    EXPECT_EQ(got.size(), kImageSize) << client.name;
    EXPECT_TRUE(got == *image_) << client.name << ": bytes differ";
  }
  EXPECT_TRUE(out_->waitFor(fmt::format("{} bytes sent\n", kImageSize)));
  // Each transfer prints its line once it has its last ACK, maybe after the client has gone.
  std::string lines;
  for (std::size_t i = 0; i < std::size(kClients); ++i) {
    lines += fmt::format("{} bytes sent\n", kImageSize);
  }
  for (int i = 0; i < 2000 && out_->text() != lines; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(out_->text(), lines);
  EXPECT_EQ(err_->text(), "");
}

TEST_F(RealClients, SeveralAtOnce) {
  std::vector<std::string> results(std::size(kClients) * 2);
  {
    std::vector<zel::JThread> clients;
    for (std::size_t i = 0; i < results.size(); ++i) {
      clients.emplace_back([&, i] {
        results[i] = fetch(kClients[i % std::size(kClients)].command, fmt::format("many-{}", i));
      });
    }
  }
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_TRUE(results[i] == *image_) << kClients[i % std::size(kClients)].name;
  }
}

TEST_F(RealClients, MissingFile) {
  auto path = (dir_->path() / "missing-out").string();
  std::system(fmt::format("curl -sS --max-time 20 -o {} tftp://127.0.0.1:{}/nothing.bin "
                          ">/dev/null 2>&1",
                          path, server_->port())
                  .c_str());
  auto line =
      "open " + (dir_->path() / "tftp" / "nothing.bin").string() + ": No such file or directory\n";
  EXPECT_TRUE(err_->waitFor(line)) << err_->text();
}

// Load: many transfers at once while junk floods the listening port.
TEST_F(RealClients, ParallelTransfersBesideAFlood) {
  constexpr int kTransfers = 200;
  auto content = testing::randomBytes(100 * 1024, 3);
  dir_->write("tftp/load.bin", content);
  std::atomic<bool> done = false;
  zel::JThread flood([&] {
    TestClient junk(server_->port());
    std::uint32_t seed = 1;
    while (!done) {
      auto packet = testing::randomBytes(seed % 600, seed);
      if (seed % 3 == 0 && packet.size() >= 2) {
        packet[0] = 0;
        packet[1] = static_cast<char>(seed % 8);  // every opcode, 0 and 7 included
        if (packet[1] == 1 || packet[1] == 2) {
          // A request of one field only: malformed like the rest, so the flood starts no
          // transfer of its own (a thread each, which under ThreadSanitizer starves the port).
          std::replace(packet.begin() + 2, packet.end(), '\0', 'x');
        }
      }
      junk.sendRequest(testing::bytes(packet));
      ++seed;
      if (seed % 64 == 0) {
        std::this_thread::sleep_for(1ms);
      }
    }
  });
  std::atomic<int> good = 0;
  {
    std::vector<zel::JThread> clients;
    for (int i = 0; i < kTransfers; ++i) {
      clients.emplace_back([&, i] {
        TestClient client(server_->port());
        auto got = client.download(
            rrq("load.bin", "octet", {{"blksize", i % 2 ? "1468" : "512"}, {"tsize", "0"}}));
        if (got && got->content == content) {
          ++good;
        }
      });
    }
  }
  done = true;
  EXPECT_EQ(good, kTransfers);
}

// A taken port in the file server's words: the C library's, or on Windows the platform layer's,
// since the system may have none (Wine) or give them in its own language.
#ifdef _WIN32
constexpr std::string_view kAddressInUse = "address already in use (Windows error 10048)";
#else
constexpr std::string_view kAddressInUse = "Address already in use";
#endif

TEST(FileServer, ListenFailureIsReturnedAtOnce) {
  asio::io_context io;
  asio::ip::udp::socket holder(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto address = fmt::format("127.0.0.1:{}", holder.local_endpoint().port());
  std::ostringstream sink;
  Output out(sink);
  Output err(sink);
  TempDir dir;
  auto server = serveTFTP(address, dir.path(), out, err);
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().text(),
            "listen udp " + address + ": bind: " + std::string(kAddressInUse));
  EXPECT_EQ(sink.str(), "");

  auto bad = serveTFTP("no-such-host:69", dir.path(), out, err);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "listen udp no-such-host:69: invalid IP address \"no-such-host\"");
}

// A free loopback port, for a test that must know the port before serveTFTP returns.
std::uint16_t freePort() {
  asio::io_context io;
  asio::ip::udp::socket probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

TEST(FileServer, TrialRunServesAndWaitsForItsTransfer) {
  TempDir dir;
  dir.write("a.bin", testing::randomBytes(1000));
  CapturedOutput out;
  CapturedOutput err;
  auto port = freePort();
  std::atomic<bool> lastAckSent = false;
  std::atomic<bool> returnedBeforeLastAck = false;
  std::unique_ptr<FileServer> server;
  {
    zel::JThread starting([&] {
      auto started =
          serveTFTP(fmt::format("127.0.0.1:{}", port), dir.path(), out.output(), err.output());
      returnedBeforeLastAck = !lastAckSent;
      ASSERT_TRUE(started) << started.error().text();
      server = std::move(*started);
    });
    TestClient client(port);
    // Until the trial run listens.
    std::optional<testing::Datagram> first;
    for (int i = 0; i < 100 && !first; ++i) {
      client.sendRequest(rrq("a.bin"));
      first = client.receive(50ms);
    }
    ASSERT_TRUE(first);
    // Only the first transfer that answered counts (a repeated request may have started another).
    client.sendTo(first->from, testing::ack(1));
    ASSERT_TRUE(client.receiveFrom(first->from));
    // Past the trial run's second, with the transfer still waiting for its last ACK.
    std::this_thread::sleep_for(1200ms);
    lastAckSent = true;
    client.sendTo(first->from, testing::ack(2));
  }
  EXPECT_FALSE(returnedBeforeLastAck);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->port(), port);
  // The background run serves the same port.
  TestClient client(server->port());
  auto got = client.download(rrq("a.bin"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->content.size(), 1000u);
}

// The images as the update's checks read them are served from those bytes: a file overwritten on
// disk afterwards, or removed, changes nothing of what a client gets, under any name that leads to
// it, its size included; other names come from the disk as it is now.
TEST(FileServer, HeldFilesAreServedAsTheyWereRead) {
  TempDir dir;
  const std::string checked = testing::randomBytes(3000, 7);
  dir.write("image.bin", checked);
  dir.write("other.bin", "other");
  auto held = std::make_shared<const std::vector<std::uint8_t>>(checked.begin(), checked.end());
  CapturedOutput out;
  CapturedOutput err;
  auto server = serveTFTP("127.0.0.1:0", dir.path(), out.output(), err.output(),
                          testing::quickSettings(), 10ms, {{"image.bin", held}});
  ASSERT_TRUE(server) << server.error().text();
  dir.write("image.bin", testing::randomBytes(5000, 8));
  dir.write("other.bin", "changed");
  for (const char* name : {"image.bin", "./image.bin", "sub/../image.bin"}) {
    TestClient client((*server)->port());
    auto got = client.download(rrq(name, "octet", {{"tsize", "0"}}));
    ASSERT_TRUE(got) << name;
    EXPECT_TRUE(got->content == checked) << name;
    EXPECT_EQ(got->oack, testing::oack({{"tsize", "3000"}})) << name;
  }
  std::filesystem::remove(dir.path() / "image.bin");
  TestClient client((*server)->port());
  auto got = client.download(rrq("image.bin"));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->content == checked);
  got = client.download(rrq("other.bin"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->content, "changed");
  EXPECT_EQ(err.text(), "");
}

TEST(FileServer, DestructionCutsTransfersOff) {
  TempDir dir;
  dir.write("a.bin", testing::randomBytes(5000));
  CapturedOutput out;
  CapturedOutput err;
  auto server = serveTFTP("127.0.0.1:0", dir.path(), out.output(), err.output());
  ASSERT_TRUE(server);
  TestClient client((*server)->port());
  client.sendRequest(rrq("a.bin"));
  ASSERT_TRUE(client.receive());
  // The transfer now waits up to 5 s per send for an ACK that never comes.
  server->reset();
  EXPECT_FALSE(client.receive(200ms)) << "no ERROR packet on the way out";
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(err.text(), "");
}

}  // namespace
}  // namespace zel::fileserver
