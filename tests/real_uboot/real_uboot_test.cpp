// The dialogue's own batch tables against a real U-Boot: Debian's u-boot-qemu on QEMU's malta
// board, with our file server as its TFTP server. The simulated board is ours, so only a real
// U-Boot shows where its answers differ from what the tables expect: the address set-up and its
// ping, the downloads, the erases, copies and read-backs, the errors that end a step at once, the
// protected sectors and the failing saveenv, each on U-Boot's own lines.
//
// The malta's flash is 4 MiB at 0xbe000000 in 64 KiB sectors, like the board's. U-Boot protects
// its own sectors (0xbe000000-0xbe03ffff) and its environment's (0xbe3e0000-0xbe3fffff); the
// tests write elsewhere and use those for the protection cases. QEMU's flash model does not take
// a write beyond its 2 KiB write buffer whole (it garbles it, or times out on zero bytes), so the
// images are 1,500 bytes. A saveenv always fails there: it erases the environment's sectors and
// then times out writing them.
//
// The board reaches the server through QEMU's user network: QEMU answers TFTP to its own gateway
// address itself, so the server listens on 10.9.9.1 (UDP 69), an address of this program's own
// network namespace (own_network.h), and the board sends there through the gateway 10.0.2.2.
//
// Each suite boots U-Boot once; each test begins by bringing the console back to a quiet prompt
// and uses flash sectors of its own.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/crc32.h"
#include "base/jthread.h"
#include "base/output.h"
#include "expect/expect.h"
#include "fileserver/file_server.h"
#include "flashing/address_setup.h"
#include "flashing/attempt_state.h"
#include "flashing/batch_runner.h"
#include "flashing/batches.h"
#include "flashing/flash.h"
#include "flashing/flash_map.h"
#include "flashing/flash_record.h"
#include "flashing/read_back.h"
#include "real_uboot/own_network.h"
#include "real_uboot/qemu_uboot.h"
#include "support/capture.h"
#include "support/fake_platform.h"

namespace zel::real_uboot {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using flashing::Attempt;
using flashing::BatchTable;
using flashing::FlashMap;
using flashing::ImageFile;
using flashing::Step;

// The addresses of the test's network: the server's on our loopback, and a second one for a
// server that starts late. The board's own address and its gateway are QEMU's.
constexpr const char* kServer = "10.9.9.1";
constexpr const char* kLateServer = "10.9.9.2";
constexpr const char* kBoardAddress = "10.0.2.15";
constexpr const char* kGateway = "10.0.2.2";
constexpr std::size_t kImageSize = 1500;

// The malta's flash laid out as the board's, from `base` on: the bootloader's four sectors, the
// environment's one, then the system image. Each test takes a base of its own.
FlashMap maltaMap(std::uint32_t base, std::uint32_t bootloaderSize = 0x40000) {
  return {
      .loadAddress = 0x80060000,
      .flashBase = 0xbe000000,
      .sectorSize = 0x10000,
      .bootloader = {base, bootloaderSize},
      .environment = {base + bootloaderSize, 0x10000},
      .systemImage = base + bootloaderSize + 0x10000,
      .installedPrompt = std::string(kPrompt),
  };
}

// The layout the dialogue's own functions use here (those that take the map from the dialogue).
const FlashMap kMaltaFlash = maltaMap(0xbe100000);

// The steps of `table` from its first send that starts with `from` (an empty `from`: from the
// start) up to its next send that starts with `to`, which is left out (an empty `to`: to the end).
// A send that is not there fails the test.
BatchTable part(const BatchTable& table, std::string_view from, std::string_view to) {
  auto isSend = [](std::string_view prefix) {
    return [prefix](const Step& s) {
      return s.kind == Step::Kind::send && s.text.starts_with(prefix);
    };
  };
  const auto steps = table.steps.begin();
  const auto last = table.steps.end();
  const auto begin = from.empty() ? steps : std::find_if(steps, last, isSend(from));
  const auto end = to.empty() || begin == last ? last : std::find_if(begin + 1, last, isSend(to));
  EXPECT_TRUE(begin != last || table.steps.empty()) << "no send starts with " << from;
  EXPECT_TRUE(to.empty() || end != last) << "no send starts with " << to;
  return {{begin, end}, table.timeout};
}

// The bootloader's whole write as the dialogue runs it where crc32 works: the download with its
// checks, then the erase and the copy (one table here; two batches in the dialogue, with the
// region's read-back for the note between them).
BatchTable wholeBootloaderWrite(const FlashMap& map, const std::string& prompt,
                                const flashing::ImageFile& image) {
  BatchTable table = flashing::bootloaderWriteBatch(map, prompt, image);
  for (const flashing::Step& step : flashing::bootloaderEraseBatch(map).steps) {
    table.steps.push_back(step);
  }
  return table;
}

// Every text a batch gathered, in order.
std::string gathered(const expect::BatchResult& result) {
  std::string all;
  for (const expect::BatchEntry& entry : result.results) {
    all += entry.output;
  }
  return all;
}

// `size` bytes that differ from image to image.
std::vector<std::uint8_t> imageBytes(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(size);
  std::uint32_t x = seed;
  for (std::uint8_t& b : bytes) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return bytes;
}

// A temporary directory, removed with what it holds.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "zel-real-uboot-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
    }
  }
  ~TempDir() {
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove_all(path_, ec);
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A UDP socket on port 69 of `address` that takes requests and answers none: a server that has
// not started yet. waitForSecondClient() returns once requests have come from two client ports
// (U-Boot takes a new port when it starts a download again), or after `limit`.
class DeafServer {
 public:
  explicit DeafServer(const char* address) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(69);
    ::inet_pton(AF_INET, address, &at.sin_addr);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  }
  ~DeafServer() { close(); }
  DeafServer(const DeafServer&) = delete;
  DeafServer& operator=(const DeafServer&) = delete;

  bool bound() const { return bound_; }
  int requests() const { return requests_; }

  bool waitForSecondClient(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<std::uint16_t> ports;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) {
        continue;
      }
      std::array<char, 2048> packet{};
      sockaddr_in from{};
      socklen_t len = sizeof from;
      if (::recvfrom(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&from),
                     &len) < 0) {
        continue;
      }
      ++requests_;
      if (std::find(ports.begin(), ports.end(), from.sin_port) == ports.end()) {
        ports.push_back(from.sin_port);
      }
      if (ports.size() == 2) {
        return true;
      }
    }
    return false;
  }

  void close() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_;
  bool bound_ = false;
  int requests_ = 0;
};

// Everything a suite shares: the image directory, our file server, the booted U-Boot.
struct Rig {
  TempDir dir;
  test::Capture serverLines;
  std::unique_ptr<fileserver::FileServer> server;
  std::unique_ptr<QemuUboot> uboot;
  ImageFile bootloader;  // the images served, by what the tests write them as
  ImageFile system;
  ImageFile other;
  ImageFile zeros;                      // more than the flash model's write buffer takes
  std::vector<std::uint8_t> ubootHead;  // the first kImageSize bytes of the U-Boot image
  int syncs = 0;
};

class RealUboot : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skipReason_.clear();
    if (const auto& failure = ownNetworkFailure()) {
      skipReason_ = "no network namespace of our own: " + *failure;
      return;
    }
    auto tools = findMaltaTools();
    if (!tools) {
      skipReason_ = tools.error();
      return;
    }
    rig_ = std::make_unique<Rig>();
    ASSERT_FALSE(rig_->dir.path().empty());
    const fs::path tftp = rig_->dir.path() / "tftp";
    fs::create_directories(tftp);
    auto image = [&](const char* name, std::uint32_t seed, std::size_t size = kImageSize) {
      const auto bytes = seed ? imageBytes(size, seed) : std::vector<std::uint8_t>(size, 0);
      std::ofstream(tftp / name, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()),
                 static_cast<std::streamsize>(bytes.size()));
      auto file = flashing::imageFileIn(tftp, name);
      EXPECT_TRUE(file) << file.error().text();
      return file ? *file : ImageFile{};
    };
    rig_->bootloader = image("zel-bootloader.bin", 1);
    rig_->system = image("zel-system.bin", 2);
    rig_->other = image("zel-other.bin", 3);
    rig_->zeros = image("zel-zeros.bin", 0, 3000);
    std::ifstream head(tools->uboot, std::ios::binary);
    rig_->ubootHead.resize(kImageSize);
    head.read(reinterpret_cast<char*>(rig_->ubootHead.data()), kImageSize);

    auto server =
        fileserver::serveTFTP(fmt::format("{}:69", kServer), tftp, rig_->serverLines.output(),
                              rig_->serverLines.output(), {}, 50ms);
    ASSERT_TRUE(server) << server.error().text();
    rig_->server = std::move(*server);
    auto uboot = QemuUboot::boot(*tools, rig_->dir.path());
    ASSERT_TRUE(uboot) << uboot.error().text();
    rig_->uboot = std::move(*uboot);
  }

  static void TearDownTestSuite() { rig_.reset(); }

  // Brings the console back to a quiet prompt: Ctrl-C ends what a test before may have left
  // running (a ping, a download: U-Boot looks for it there, and at its prompt it only prints
  // "<INTERRUPT>"), and then the network around the board is set again, since a test may have
  // reset the board. The echo of a new marker says that all of that is through.
  void SetUp() override {
    if (!skipReason_.empty()) {
      GTEST_SKIP() << skipReason_;
    }
    ASSERT_TRUE(rig_ && rig_->uboot) << "U-Boot did not boot";
    const std::string marker = fmt::format("zel-ready-{}", ++rig_->syncs);
    expect::Batch batch = {
        std::make_shared<expect::SendStep>("\x03"),
        std::make_shared<expect::SendStep>("setenv netmask 255.255.255.0\n"),
        std::make_shared<expect::SendStep>(fmt::format("setenv gatewayip {}\n", kGateway)),
        std::make_shared<expect::SendStep>(fmt::format("echo {}\n", marker)),
        std::make_shared<expect::ExpectStep>(fmt::format("\n{}\r\n{}", marker, kPrompt)),
    };
    // Ctrl-C ends a ping or a download at once; an erase or a copy ends by itself first.
    const expect::BatchResult ready = session().expectBatch(batch, 30s);
    ASSERT_TRUE(ready.ok()) << ready.err->text() << "\n" << gathered(ready);
  }

  expect::Session& session() { return rig_->uboot->session(); }
  Rig& rig() { return *rig_; }

  // An attempt on this board with `map` (which must outlive it), at the product's pace unless
  // `host` says otherwise.
  Attempt attempt(const FlashMap& map = kMaltaFlash, const flashing::Host* host = nullptr) {
    flashing::FlashSettings settings;
    settings.serverIp = kServer;
    settings.boardIp = kBoardAddress;
    settings.bootloaderImage = rig_->bootloader;
    settings.systemImage = rig_->system;
    settings.targetBoard = "zel-test";
    return Attempt{.exp = session(),
                   .settings = settings,
                   .host = host ? *host : host_,
                   .record = record_,
                   .promptName = "maltael",
                   .map = map};
  }

  flashing::TableResult run(const BatchTable& table) {
    Attempt a = attempt();
    return flashing::runBatch(a, table);
  }

  // A U-Boot command of the test's own (not of the dialogue) and what it printed from the echo
  // of its line to the prompt after it (a prompt that an earlier command left does not count).
  std::string command(const std::string& line) {
    const std::string answer = RE2::QuoteMeta(line) + "\r\n(?s:.*?)" + RE2::QuoteMeta(kPrompt);
    const expect::BatchResult r =
        session().expectBatch({std::make_shared<expect::SendStep>(line + "\n"),
                               std::make_shared<expect::ExpectStep>(answer)},
                              30s);
    EXPECT_TRUE(r.ok()) << line << ": " << (r.err ? r.err->text() : "") << "\n" << gathered(r);
    return r.ok() ? r.results.back().match[0] : std::string();
  }

  // The CRC-32 U-Boot computes over `size` bytes at `address`, as its crc32 prints it.
  std::string crcOnBoard(std::uint32_t address, std::size_t size) {
    std::string crc;
    RE2::PartialMatch(command(fmt::format("crc32 0x{:x} 0x{:x}", address, size)),
                      fmt::format("CRC32 for {:08x} \\.\\.\\. {:08x} ==> ([0-9a-f]{{8}})", address,
                                  address + size - 1),
                      &crc);
    return crc;
  }

  // Sets the board's addresses and proves them with a ping of `server`, as every attempt does
  // before its first download.
  void setUpAddresses(const std::string& server = kServer) {
    const expect::BatchResult r =
        run(flashing::addressBatch(server, kBoardAddress, std::string(kPrompt)));
    ASSERT_TRUE(r.ok()) << r.err->text() << "\n" << gathered(r);
  }

  flashing::FlashRecord record_;  // this test's, as an attempt's run keeps it
  test::FakeInterfaces interfaces_;
  test::Capture progress_;
  test::Capture hints_;
  flashing::Host host_{progress_.output(), interfaces_, platform::Pace(), &hints_.output(),
                       rig_ && rig_->server ? &rig_->server->journal() : nullptr};

  static inline std::unique_ptr<Rig> rig_;
  static inline std::string skipReason_;
};

std::string hex(std::uint32_t crc) {
  return fmt::format("{:08x}", crc);
}

// --- The network: the address set-up, its ping, and downloads from our server ---------------

class RealUbootNetwork : public RealUboot {};

TEST_F(RealUbootNetwork, AddressSetUpPingsOurServer) {
  Attempt d = attempt();
  const flashing::FlashResult r = flashing::setUpAddresses(d, std::string(kPrompt));
  ASSERT_TRUE(r.ok()) << r.err->text() << "\n" << r.output;
  EXPECT_NE(command("printenv serverip ipaddr")
                .find(fmt::format("serverip={}\r\nipaddr={}\r\n", kServer, kBoardAddress)),
            std::string::npos);
}

// U-Boot gives up on such a ping only after 15 s here (through the gateway), later than the
// address set-up's time-out of 10 s; the test runs that time-out at a tenth of it.
TEST_F(RealUbootNetwork, PingOfAnAddressNobodyHasFails) {
  flashing::Host tenth = host_;
  tenth.pace = platform::Pace(10);
  Attempt d = attempt(kMaltaFlash, &tenth);
  d.settings.serverIp = "10.9.9.77";
  const flashing::FlashResult r = flashing::setUpAddresses(d, std::string(kPrompt));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failed.step, flashing::FlashStep::ping) << r.err->text();
  // No other address of this host to try (the test's interface list is empty).
  EXPECT_TRUE(r.noAddressLeft);
  EXPECT_EQ(r.output.find("is alive"), std::string::npos) << r.output;
}

TEST_F(RealUbootNetwork, DownloadsTheImageByteForByte) {
  setUpAddresses();
  const FlashMap map = maltaMap(0xbe100000);
  const std::size_t before = rig().server->journal().mark();
  const BatchTable download =
      part(wholeBootloaderWrite(map, std::string(kPrompt), rig().bootloader), "", "erase ");
  const expect::BatchResult r = run(download);
  ASSERT_TRUE(r.ok()) << r.err->text() << "\n" << gathered(r);

  // U-Boot reports the download once its last ACK is out, maybe before the server has taken it.
  auto records = rig().server->journal().since(before);
  for (int i = 0;
       i < 2000 && !records.empty() && records[0].end == fileserver::TransferEnd::running; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    records = rig().server->journal().since(before);
  }
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].filename, rig().bootloader.name);
  EXPECT_EQ(records[0].end, fileserver::TransferEnd::done);
  EXPECT_EQ(records[0].acknowledged, static_cast<std::int64_t>(kImageSize));
  // What arrived in the board's memory is the file.
  EXPECT_EQ(crcOnBoard(map.loadAddress, kImageSize), hex(rig().bootloader.crc32));
}

// U-Boot marks each time-out of its download with "T " and, after as many as
// tftptimeoutcountmax allows, prints "Retry count exceeded; starting again" and (with netretry
// set) starts the whole download again from a new port. Here the server hears the first try and
// says nothing, then starts up while the second try is under way: the table's download step must
// see past the marks and the new start to the byte count.
TEST_F(RealUbootNetwork, DownloadGoesOnThroughTimeOutsAndAFreshStart) {
  DeafServer deaf(kLateServer);
  ASSERT_TRUE(deaf.bound());
  setUpAddresses(kLateServer);
  // Short time-outs, one retry per try, starting again at once (ethrotate: no other card to
  // try first).
  for (const char* line : {"setenv tftptimeout 1000", "setenv tftptimeoutcountmax 1",
                           "setenv netretry yes", "setenv ethrotate no"}) {
    command(line);
  }

  test::Capture lateLines;  // before the server, which writes to it until it goes
  std::unique_ptr<fileserver::FileServer> late;
  JThread starter([&] {
    if (deaf.waitForSecondClient(30s)) {
      deaf.close();
      auto server =
          fileserver::serveTFTP(fmt::format("{}:69", kLateServer), rig().dir.path() / "tftp",
                                lateLines.output(), lateLines.output(), {}, 50ms);
      if (server) {
        late = std::move(*server);
      }
    }
  });
  const FlashMap map = maltaMap(0xbe100000);
  const expect::BatchResult r =
      run(part(wholeBootloaderWrite(map, std::string(kPrompt), rig().bootloader), "", "erase "));
  starter.join();
  for (const char* line : {"setenv tftptimeout", "setenv tftptimeoutcountmax", "setenv netretry",
                           "setenv ethrotate"}) {
    command(line);
  }

  ASSERT_TRUE(r.ok()) << r.err->text() << "\n" << gathered(r);
  const std::string said = gathered(r);
  EXPECT_NE(said.find("T \r\nRetry count exceeded; starting again\r\n"), std::string::npos) << said;
  EXPECT_GE(deaf.requests(), 3);
  ASSERT_TRUE(late);
  EXPECT_EQ(crcOnBoard(map.loadAddress, kImageSize), hex(rig().bootloader.crc32));
}

// A ping that U-Boot refuses at once: with the board's address 0.0.0.0 (which U-Boot takes as
// none) it says "ping failed" without sending anything, and the step ends on that line.
TEST_F(RealUbootNetwork, PingThatUbootRefusesFailsAtOnce) {
  const flashing::TableResult r =
      run(flashing::addressBatch(kServer, "0.0.0.0", std::string(kPrompt)));
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.err->isTimeout()) << r.err->text();
  EXPECT_EQ(r.boardLine, fmt::format("ping failed; host {} is not alive", kServer));
  EXPECT_EQ(r.command, fmt::format("ping {}", kServer));
}

TEST_F(RealUbootNetwork, DownloadOfAMissingFileFailsAtOnce) {
  setUpAddresses();
  const ImageFile missing{"zel-missing.bin", static_cast<std::int64_t>(kImageSize), 0};
  const std::size_t before = rig().server->journal().mark();
  const flashing::TableResult r = run(part(
      wholeBootloaderWrite(maltaMap(0xbe100000), std::string(kPrompt), missing), "", "erase "));
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.err->isTimeout()) << r.err->text();
  // The error's text is our server's own; its code 1 is TFTP's "file not found".
  EXPECT_TRUE(RE2::FullMatch(r.boardLine, "TFTP error: '[^']*zel-missing\\.bin[^']*' \\(1\\)"))
      << r.boardLine;
  EXPECT_EQ(r.command, "tftp 0x80060000 zel-missing.bin");
  const auto records = rig().server->journal().since(before);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].end, fileserver::TransferEnd::refused);
}

// --- The flash: erase, copy and read-back ----------------------------------------------------

class RealUbootFlash : public RealUboot {};

// The bootloader write as the dialogue does it from a prompt: download, erase of the region,
// copy, the read-back, and the environment's erase with the reset.
TEST_F(RealUbootFlash, WritesTheBootloaderAndReadsItBack) {
  setUpAddresses();
  const FlashMap map = maltaMap(0xbe100000);
  const expect::BatchResult write =
      run(wholeBootloaderWrite(map, std::string(kPrompt), rig().bootloader));
  ASSERT_TRUE(write.ok()) << write.err->text() << "\n" << gathered(write);

  Attempt d = attempt();
  const flashing::FlashResult check = flashing::checkWrite(
      d, flashing::bootloaderCheckBatch(map, std::string(kPrompt), rig().bootloader),
      rig().bootloader, "bootloader");
  ASSERT_TRUE(check.ok()) << check.err->text() << "\n" << check.output;
  EXPECT_EQ(hints_.text(), "");  // read back, not trusted

  const expect::BatchResult env = run(flashing::environmentEraseBatch(map));
  ASSERT_TRUE(env.ok()) << env.err->text() << "\n" << gathered(env);
  // The reset: U-Boot starts again from its own sectors, untouched. (The prompt after the
  // erase may still be on its way: only one after the banner counts.)
  const expect::ExpectResult banner =
      session().expect(RE2("\nU-Boot 2023\\.01[^\n]*\n(?s:.*?)" + RE2::QuoteMeta(kPrompt)), 30s);
  ASSERT_TRUE(banner.ok()) << banner.err->text() << "\n" << banner.output;
}

// The system image's write at the installed bootloader's prompt: the board name's check, the
// download, the erase of exactly the image's length and the copy, then the read-back.
TEST_F(RealUbootFlash, WritesTheSystemImageAndReadsItBack) {
  setUpAddresses();
  command("setenv board zel-test");
  const FlashMap map = maltaMap(0xbe200000);
  const expect::BatchResult write = run(flashing::systemImageBatch(map, "zel-test", rig().system));
  ASSERT_TRUE(write.ok()) << write.err->text() << "\n" << gathered(write);
  EXPECT_NE(gathered(write).find("Erased 1 sectors"), std::string::npos);

  Attempt d = attempt();
  const flashing::FlashResult check = flashing::checkWrite(
      d, flashing::systemImageCheckBatch(map, rig().system), rig().system, "system image");
  ASSERT_TRUE(check.ok()) << check.err->text() << "\n" << check.output;
}

// The read-back compares what U-Boot's crc32 printed: a region that holds another image is a
// mismatch that names both checksums.
TEST_F(RealUbootFlash, ReadBackOfOtherContentIsAMismatch) {
  setUpAddresses();
  const FlashMap map = maltaMap(0xbe300000);
  const expect::BatchResult write =
      run(wholeBootloaderWrite(map, std::string(kPrompt), rig().bootloader));
  ASSERT_TRUE(write.ok()) << write.err->text() << "\n" << gathered(write);

  Attempt d = attempt();
  const flashing::FlashResult check = flashing::checkWrite(
      d, flashing::bootloaderCheckBatch(map, std::string(kPrompt), rig().other), rig().other,
      "bootloader");
  ASSERT_FALSE(check.ok());
  EXPECT_EQ(check.err->text(),
            fmt::format("the bootloader read back from flash does not match {}: CRC-32 {}, the "
                        "file's {}",
                        rig().other.name, hex(rig().bootloader.crc32), hex(rig().other.crc32)));
}

// cmp.b, where crc32 fails: the count in hexadecimal, "Total of N byte(s) were the same" with N
// in decimal, and a first difference "byte at 0x... (0x..) != byte at 0x... (0x..)" with the
// flash's byte first. A region that holds the download compares the same; after another
// download it differs.
TEST_F(RealUbootFlash, CmpComparesTheRegionWithTheDownload) {
  setUpAddresses();
  const FlashMap map = maltaMap(0xbe340000, 0x20000);
  const expect::BatchResult write =
      run(wholeBootloaderWrite(map, std::string(kPrompt), rig().bootloader));
  ASSERT_TRUE(write.ok()) << write.err->text() << "\n" << gathered(write);

  Attempt d = attempt();
  const flashing::Compare same =
      flashing::compareWithDownload(d, 0xbe340000, rig().bootloader, std::string(kPrompt));
  ASSERT_EQ(same.is, flashing::Compare::Is::same) << gathered(same.result);
  EXPECT_EQ(same.sameBytes, static_cast<std::int64_t>(kImageSize));
  EXPECT_THAT(gathered(same.result),
              ::testing::HasSubstr(fmt::format("Total of {} byte(s) were the same", kImageSize)));

  // Another image downloaded: the region now differs from what is at $fileaddr.
  const expect::BatchResult other = run(
      part(flashing::bootloaderWriteBatch(map, std::string(kPrompt), rig().other), "", "crc32 "));
  ASSERT_TRUE(other.ok()) << other.err->text() << "\n" << gathered(other);
  const flashing::Compare differs =
      flashing::compareWithDownload(d, 0xbe340000, rig().other, std::string(kPrompt));
  ASSERT_EQ(differs.is, flashing::Compare::Is::differs) << gathered(differs.result);
  EXPECT_LT(differs.sameBytes, static_cast<std::int64_t>(kImageSize));
  EXPECT_TRUE(differs.flashByte.has_value()) << gathered(differs.result);
  EXPECT_THAT(gathered(differs.result), ::testing::HasSubstr(") != byte at 0x"));
}

// A copy onto flash that holds other data: U-Boot's "Flash not Erased" ends the step.
TEST_F(RealUbootFlash, CopyOntoUnerasedFlashFailsAtOnce) {
  setUpAddresses();
  const FlashMap map = maltaMap(0xbe180000);
  const flashing::TableResult write =
      run(wholeBootloaderWrite(map, std::string(kPrompt), rig().bootloader));
  ASSERT_TRUE(write.ok()) << write.err->text() << "\n" << gathered(write);

  // The other image over it, without an erase.
  const BatchTable again = wholeBootloaderWrite(map, std::string(kPrompt), rig().other);
  const flashing::TableResult download = run(part(again, "", "erase "));
  ASSERT_TRUE(download.ok()) << download.err->text() << "\n" << gathered(download);
  const flashing::TableResult copy = run(part(again, "cp.b ", ""));
  ASSERT_FALSE(copy.ok());
  EXPECT_FALSE(copy.err->isTimeout()) << copy.err->text();
  EXPECT_EQ(copy.boardLine, "Copy to Flash... Flash not Erased");
  EXPECT_EQ(copy.command, "cp.b $fileaddr 0xbe180000 $filesize");
  EXPECT_EQ(crcOnBoard(map.bootloader.address, kImageSize), hex(rig().bootloader.crc32));
}

// A write that the flash does not take: QEMU's flash model fails buffered writes of zero bytes
// beyond its 2 KiB buffer, and U-Boot says "Timeout writing to Flash" after its own line about
// the buffer. The step ends there, and the region, erased, is being written.
TEST_F(RealUbootFlash, CopyThatTimesOutFailsAtOnce) {
  setUpAddresses();
  const FlashMap map = maltaMap(0xbe1c0000, 0x30000);
  const flashing::TableResult r = run(wholeBootloaderWrite(map, std::string(kPrompt), rig().zeros));
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.err->isTimeout()) << r.err->text();
  EXPECT_EQ(r.boardLine, "Timeout writing to Flash");
  EXPECT_EQ(r.command, "cp.b $fileaddr 0xbe1c0000 $filesize");
  EXPECT_NE(gathered(r).find("Flash buffer write timeout at address be1c0000"), std::string::npos)
      << gathered(r);
  EXPECT_TRUE(record_.beingWritten(flashing::Region::bootloader));
}

// Erases that U-Boot refuses end their step on its line, and leave the region as it was.
TEST_F(RealUbootFlash, ErasesUbootRefusesFailAtOnce) {
  setUpAddresses();
  command("setenv board zel-test");
  struct Case {
    const char* what;
    BatchTable table;
    flashing::Region region;
    std::string line;
    std::string command;
  };
  FlashMap beyond = maltaMap(0xbe400000);
  FlashMap offBoundary = maltaMap(0xbe200000);
  offBoundary.systemImage = 0xbe250100;
  const Case cases[] = {
      {"a bootloader region beyond the flash's end",
       wholeBootloaderWrite(beyond, std::string(kPrompt), rig().bootloader),
       flashing::Region::bootloader, "Error: end address (0xbe43ffff) not in flash!",
       "erase 0xbe400000 +0x40000"},
      {"a system image not on a sector's start",
       flashing::systemImageBatch(offBoundary, "zel-test", rig().system),
       flashing::Region::systemImage, "Error: start address not on sector boundary",
       "erase 0xbe250100 +0x5dc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const flashing::TableResult r = run(c.table);
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.err->isTimeout()) << r.err->text();
    EXPECT_EQ(r.boardLine, c.line);
    EXPECT_EQ(r.command, c.command);
    EXPECT_EQ(record_.state(c.region), flashing::RegionState::asFound);
    EXPECT_EQ(gathered(r).find("Copy to Flash"), std::string::npos) << gathered(r);
  }
}

// --- Protected sectors: U-Boot's own, at the flash's start -------------------------------------

class RealUbootProtection : public RealUboot {};

// The bootloader region on U-Boot's own sectors: U-Boot warns that it leaves all four and erases
// nothing. The write stops there, sends no copy, and the region is as it was: U-Boot itself.
TEST_F(RealUbootProtection, WholeRangeProtectedStopsBeforeTheCopy) {
  setUpAddresses();
  const FlashMap map = maltaMap(0xbe000000);
  const flashing::TableResult r =
      run(wholeBootloaderWrite(map, std::string(kPrompt), rig().bootloader));
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.err->isTimeout()) << r.err->text();
  ASSERT_TRUE(r.answered);
  EXPECT_EQ(r.answered->kind, flashing::Answer::Kind::protectedSectors);
  EXPECT_EQ(r.boardLine, "- Warning: 4 protected sectors will not be erased!");
  EXPECT_EQ(r.command, "erase 0xbe000000 +0x40000");
  EXPECT_EQ(gathered(r).find("Copy to Flash"), std::string::npos) << gathered(r);
  EXPECT_EQ(record_.state(flashing::Region::bootloader), flashing::RegionState::asFound);
  EXPECT_EQ(crcOnBoard(0xbe000000, kImageSize), hex(crc32(rig().ubootHead)));
}

// A region whose first sector is U-Boot's last protected one: U-Boot warns of one, erases the
// other and still says "Erased 2 sectors". The write stops at the warning, and the region counts
// as being written: part of it is gone.
TEST_F(RealUbootProtection, RangeProtectedInPartIsBeingWritten) {
  setUpAddresses();
  const FlashMap map = maltaMap(0xbe030000, 0x20000);
  const flashing::TableResult r =
      run(wholeBootloaderWrite(map, std::string(kPrompt), rig().bootloader));
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.err->isTimeout()) << r.err->text();
  EXPECT_EQ(r.boardLine, "- Warning: 1 protected sectors will not be erased!");
  EXPECT_EQ(r.command, "erase 0xbe030000 +0x20000");
  EXPECT_EQ(gathered(r).find("Copy to Flash"), std::string::npos) << gathered(r);
  EXPECT_TRUE(record_.beingWritten(flashing::Region::bootloader));
  // The protected sector holds U-Boot still; the other one was erased.
  const std::vector<std::uint8_t> erased(0x10000, 0xff);
  EXPECT_EQ(crcOnBoard(0xbe040000, erased.size()), hex(crc32(erased)));
}

// --- The console while U-Boot works ----------------------------------------------------------
//
// What the dialogue may type when, and what the simulated board copies (sim/uboot.h): the empty
// line that repeats a command, Ctrl-C at the prompt, the network loop that drops what comes while
// it runs, and the flash driver that looks at the console as it erases and writes. The flash
// work uses 0xbe380000-0xbe3bffff, which no other test touches.

class RealUbootConsole : public RealUboot {
 protected:
  // Sends `bytes` as they are and returns what came up to the next prompt.
  std::string typed(const std::string& bytes, const std::string& upTo = std::string(kPrompt)) {
    const expect::BatchResult r = session().expectBatch(
        {std::make_shared<expect::SendStep>(bytes),
         std::make_shared<expect::ExpectStep>("(?s:.*?)" + RE2::QuoteMeta(upTo))},
        60s);
    EXPECT_TRUE(r.ok()) << (r.err ? r.err->text() : "") << "\n" << gathered(r);
    return r.ok() ? r.results.back().match[0] : std::string();
  }
};

// An empty line runs the last command again when it is one U-Boot repeats: cp (into flash too),
// tftp and crc32, not erase.
TEST_F(RealUbootConsole, AnEmptyLineRepeatsCopyDownloadAndCrc32ButNotErase) {
  setUpAddresses();
  const std::string prompt(kPrompt);
  command("erase 0xbe380000 +0x10000");
  EXPECT_EQ(typed("\n"), "\r\n" + prompt) << "the erase is not repeated";

  EXPECT_NE(command("cp.b 0x80060000 0xbe380000 0x100").find("Copy to Flash... done"),
            std::string::npos);
  EXPECT_EQ(typed("\n"), "\r\nCopy to Flash... done\r\n" + prompt);

  const std::string crc = command("crc32 0xbe380000 0x100");
  const std::string crcLine = crc.substr(crc.find("CRC32 for"));
  EXPECT_EQ(typed("\n"), "\r\n" + crcLine);

  EXPECT_NE(command(fmt::format("tftp 0x80060000 {}", rig().bootloader.name))
                .find("Bytes transferred = 1500"),
            std::string::npos);
  EXPECT_NE(typed("\n").find("Bytes transferred = 1500"), std::string::npos);
}

// Ctrl-C at the prompt: "<INTERRUPT>" and a fresh prompt, and this build forgets the last
// command, so that an empty line after it runs nothing.
TEST_F(RealUbootConsole, CtrlCAtThePromptAnswersInterruptAndRunsNothing) {
  command("crc32 0xbe380000 0x100");
  EXPECT_EQ(typed("\x03"), "<INTERRUPT>\r\n" + std::string(kPrompt));
  EXPECT_EQ(typed("\n"), "\r\n" + std::string(kPrompt));
}

// While a ping waits for an answer (here for the ARP answer of an address nobody has on the
// board's link), the network loop reads the console for Ctrl-C and drops the rest: the setenv
// typed meanwhile never runs, and the Ctrl-C ends the ping with "Abort".
TEST_F(RealUbootConsole, TextTypedDuringAPingIsLostAndCtrlCEndsIt) {
  setUpAddresses();
  typed("ping 10.0.2.77\n", "Using pcnet#0 device\r\n");
  EXPECT_EQ(typed("setenv zellost 1\n\x03"),
            "\r\nAbort\r\nping failed; host 10.0.2.77 is not alive\r\n" + std::string(kPrompt));
  EXPECT_NE(command("printenv zellost").find("## Error: \"zellost\" not defined"),
            std::string::npos);
}

// The flash driver looks at the console before each sector it erases and after each piece it
// writes: a Ctrl-C there ends the erase (no "Erased N sectors", the sectors not reached as they
// were) or the copy ("Flash Programming Aborted"); any other byte it takes is lost.
TEST_F(RealUbootConsole, CtrlCAbortsAnEraseOrACopyAndOtherBytesAreLost) {
  const std::string prompt(kPrompt);
  command("erase 0xbe390000 +0x30000");
  command("cp.b 0x80060000 0xbe390000 0x100");
  const std::string written = crcOnBoard(0xbe390000, 0x100);
  EXPECT_EQ(written, crcOnBoard(0x80060000, 0x100));

  const std::string erase = typed("erase 0xbe390000 +0x30000\n\x03");
  EXPECT_EQ(erase.find("Erased"), std::string::npos) << erase;
  EXPECT_EQ(crcOnBoard(0xbe390000, 0x100), written) << "erased after the Ctrl-C";

  command("erase 0xbe390000 +0x30000");
  EXPECT_EQ(typed("cp.b 0x80060000 0xbe390000 0x100\n\x03"),
            "cp.b 0x80060000 0xbe390000 0x100\r\nCopy to Flash... Flash Programming Aborted\r\n" +
                prompt);

  // Typed while the erase runs: what the driver took of it is lost, the rest reaches the prompt
  // as another line.
  const std::string lost =
      typed("erase 0xbe390000 +0x30000\nsetenv zelq 1\n", "Erased 3 sectors\r\n" + prompt);
  EXPECT_FALSE(lost.empty());
  const std::string after = command("echo zel-after");
  EXPECT_NE(after.find("zel-after"), std::string::npos);
  EXPECT_NE(command("printenv zelq").find("## Error: \"zelq\" not defined"), std::string::npos);
}

// --- The environment -----------------------------------------------------------------------

class RealUbootEnvironment : public RealUboot {};

// saveenv on this flash erases the environment's sectors, then times out writing them and says
// "Failed (1)": the board name's save fails with those words, and the environment counts as
// lost.
TEST_F(RealUbootEnvironment, FailedSaveenvFailsTheSave) {
  Attempt d = attempt();
  const flashing::FlashResult r = flashing::failedWith(
      flashing::runBatch(d, flashing::boardNameBatch(kMaltaFlash, "zel-test")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->text(), "U-Boot answered \"Failed (1)\" to \"saveenv\"");
  EXPECT_NE(r.output.find("Timeout writing to Flash"), std::string::npos) << r.output;
  EXPECT_TRUE(record_.beingWritten(flashing::Region::environment));
}

}  // namespace
}  // namespace zel::real_uboot
