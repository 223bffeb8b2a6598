// Whole updates on a board of real peers: the real driver (driver::run) from the port search to
// the hand-over, the real avrdude programming the simulated microcontroller's AVR109 bootloader,
// zelflash's own file server, and Debian's U-Boot and Linux under QEMU (qemu_board.h) on the
// console's pseudo-terminal. The board's flash map (kQemuFlash) comes through the Platform
// record, as only the machine differs.
//
// The network is QEMU's user network inside this program's own network namespace (see
// main.cpp): the board is 10.0.2.15 behind QEMU's gateway 10.0.2.2, the file server listens on
// UDP port 69 of the namespace, and the server's address is 10.9.9.1 on its loopback. QEMU
// answers TFTP to its gateway itself, so the server's address must not be the gateway; the case
// of a TFTP error uses that on purpose.
//
// The update runs at half the product's pace (kPace): U-Boot's and Linux's times are real, and
// the dialogue's time-outs have room over them at that pace too.
//
// What this machine cannot show is the bootloader replacement (-bl): Debian's U-Boot (790 KB)
// does not fit the bootloader's region of 0x40000 bytes, and its saveenv fails on QEMU's flash
// and then leaves the real environment erased. That stays with the simulated board (tests/e2e)
// and real_uboot_tests. The bootloader region holds the update's bootloader file whole, so that
// the read-back finds it the installed one.
//
// Each case boots a board of its own; the work folder (the console's log, QEMU's, zelflash's
// output, the flash file) stays under build/qemu_board/runs/ when a case fails, and every failure
// names the console's log. Where a package or the namespace is missing, a case skips naming it;
// in CI (CI=true) that is a failure.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "driver/run.h"
#include "flashing/discovery.h"
#include "flashing/flash_settings.h"
#include "platform/platform.h"
#include "qemu_board/board_ports.h"
#include "qemu_board/qemu_board.h"
#include "real_uboot/own_network.h"
#include "sim/bundle.h"
#include "support/fake_platform.h"
#include "support/scripted_terminal.h"

namespace zel::qemu_board {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr int kPace = 2;
constexpr const char* kServer = "10.9.9.1";
constexpr const char* kBoardIp = "10.0.2.15";
constexpr const char* kGateway = "10.0.2.2";
// From QEMU's start: U-Boot, its countdown and Linux take some 7 s on an idle machine.
constexpr auto kBootLimit = 90s;

bool inCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

// A case that cannot run here skips, naming why; in CI it fails.
#define ZEL_SKIP_OR_FAIL(reason) \
  do {                           \
    if (inCi()) {                \
      FAIL() << (reason);        \
    }                            \
    GTEST_SKIP() << (reason);    \
  } while (0)

// The first of `parts` that `text` does not hold in this order from `from` on; empty when it
// holds them all.
std::string missingInOrder(const std::string& text, const std::vector<std::string>& parts,
                           std::size_t from = 0) {
  std::size_t at = from;
  for (const std::string& part : parts) {
    at = text.find(part, at);
    if (at == std::string::npos) {
      return part;
    }
    at += part.size();
  }
  return {};
}

// `size` bytes that differ from file to file.
Bytes madeUpBytes(std::size_t size, std::uint32_t seed) {
  Bytes bytes(size);
  std::uint32_t x = seed;
  for (std::uint8_t& b : bytes) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return bytes;
}

void writeFile(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// What a run of the driver gave.
struct UpdateRun {
  int status = -1;
  std::string out;
  std::string err;
  bool sketchProgrammed = false;
};

class QemuWholeUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto& failed = real_uboot::ownNetworkFailure()) {
      ZEL_SKIP_OR_FAIL("no network namespace of its own: " + *failed);
    }
    const auto& parts = prepare();
    if (!parts) {
      ZEL_SKIP_OR_FAIL(parts.error());
    }
    parts_ = &*parts;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    work_ = runsFolder() / info->name();
    std::error_code ec;
    fs::remove_all(work_, ec);
    fs::create_directories(work_, ec);
    ASSERT_FALSE(ec) << work_;
    ASSERT_FALSE(bundle_.path().empty());
    // The update's images: a bootloader file of 4 KiB and system image 2; the board has system
    // image 1.
    bootloader_ = madeUpBytes(4096, 7);
    auto oldSystem = systemImage(*parts_, 1, work_);
    auto newSystem = systemImage(*parts_, 2, work_);
    ASSERT_TRUE(oldSystem && newSystem) << (oldSystem ? newSystem : oldSystem).error().text();
    oldSystem_ = std::move(*oldSystem);
    newSystem_ = std::move(*newSystem);
    writeFile(bundle_.path() / "tftp" / sim::Bundle::kBootloaderName, bootloader_);
    writeFile(bundle_.path() / "tftp" / sim::Bundle::kSystemName, newSystem_);
  }

  void TearDown() override {
    board_.reset();
    if (HasFailure()) {
      std::cerr << "The board's console, QEMU's and zelflash's output are kept in "
                << work_.string() << " (console.log, qemu.log, zelflash.out)\n";
    }
    // ZEL_KEEP_QEMU_RUNS=1 keeps the work folders of passed cases too.
    if (!HasFailure() && !IsSkipped() && std::getenv("ZEL_KEEP_QEMU_RUNS") == nullptr) {
      std::error_code ec;
      fs::remove_all(work_, ec);
    }
  }

  // Boots the board (system image 1 in its flash) and waits for `text` on its console.
  void boot(std::string_view text, const Network& network = {}) {
    auto board = QemuBoard::start(*parts_, work_, bootloader_, oldSystem_, network);
    ASSERT_TRUE(board) << board.error().text();
    board_ = std::move(*board);
    auto seen = board_->waitFor(text, 0, kBootLimit);
    ASSERT_TRUE(seen) << seen.error().text();
  }

  // The driver with `arguments` and the host's interfaces `addresses` beside loopback, at kPace,
  // on the board's ports; its output also in the work folder.
  UpdateRun update(std::vector<std::string> arguments, const std::vector<std::string>& addresses) {
    BoardPorts ports(board_->consolePort());
    auto processes = platform::makeProcesses();
    test::FakeInterfaces interfaces;
    interfaces.entries.push_back({{"lo", true, true}, {test::address("127.0.0.1/8")}});
    int n = 0;
    for (const std::string& a : addresses) {
      interfaces.entries.push_back({{fmt::format("eth{}", n++), true, false}, {test::address(a)}});
    }
    test::ScriptedTerminal terminal;
    terminal.enterAfterAnswers = true;
    platform::Platform platform{
        .serial = ports,
        .processes = *processes,
        .interfaces = interfaces,
        .terminal = terminal,
        .execDir = bundle_.path(),
        .dataDir = work_ / "data",
        .tftpListen = ":69",
        .pace = platform::Pace(kPace),
        .flashMap = &kQemuFlash,
    };
    UpdateRun run;
    run.status = driver::run(arguments, platform);
    run.out = terminal.screen.text();
    run.err = terminal.errors.text();
    run.sketchProgrammed = ports.programmed();
    std::ofstream(work_ / "zelflash.out") << run.out << "\n--- standard error ---\n" << run.err;
    return run;
  }

  std::string where() const { return "; the console's log: " + (work_ / "console.log").string(); }

  std::string hex(std::size_t n) const { return fmt::format("{:x}", n); }
  std::string systemName() const { return std::string(sim::Bundle::kSystemName); }

  const Parts* parts_ = nullptr;
  sim::Bundle bundle_;
  fs::path work_;
  Bytes bootloader_;
  Bytes oldSystem_;
  Bytes newSystem_;
  std::unique_ptr<QemuBoard> board_;
};

// The normal update: from the Linux shell, through U-Boot's countdown and the whole dialogue,
// into the new system image's Linux.
TEST_F(QemuWholeUpdate, FromLinuxToTheNewSystemsLinux) {
  ASSERT_NO_FATAL_FAILURE(boot("Please press Enter to activate this console"));
  const std::size_t before = board_->console().size();
  const UpdateRun run = update({"-serverip", kServer, "-boardip", kBoardIp}, {"10.9.9.1/24"});

  EXPECT_EQ(run.status, 0) << run.out << run.err << where();
  EXPECT_TRUE(run.sketchProgrammed);
  EXPECT_EQ(missingInOrder(run.out,
                           {"Flashing with command:", "Rebooting the board",
                            "Using stop command: ", "Got shell: kestrel", "Setting up IP addresses",
                            "Flashing sysupgrade image", "All done! Enjoy your updated Zel"}),
            "")
      << run.out << where();
  EXPECT_EQ(run.out.find("Flashing Bootloader"), std::string::npos) << run.out;
  const std::string console = board_->console();
  EXPECT_EQ(missingInOrder(console,
                           {"reboot -f", "Hit any key to stop autoboot", "kestrel> ",
                            fmt::format("host {} is alive", kServer), "board=Zel",
                            "tftp 0x80060000 " + systemName(),
                            fmt::format("Bytes transferred = {}", newSystem_.size()),
                            "erase 0x4160000 +0x" + hex(newSystem_.size()), "Erased 1 sectors",
                            "cp.b $fileaddr 0x4160000 $filesize", "done",
                            "crc32 0x4160000 0x" + hex(newSystem_.size()), "reset", versionLine(2),
                            "Starting kernel"},
                           before),
            "")
      << where();
  // The new system's Linux comes up and gives its shell.
  auto linux = board_->waitFor("Please press Enter to activate this console",
                               console.rfind(versionLine(2)), kBootLimit);
  ASSERT_TRUE(linux) << linux.error().text();
  auto shell = board_->type("\n", "root@", 30s);
  EXPECT_TRUE(shell) << shell.error().text();
  EXPECT_EQ(board_->stopAndRead(kQemuFlash.systemImage, newSystem_.size()), newSystem_) << where();
}

// A board that waits at its bootloader prompt, as a failed run leaves it: its bootloader region
// is read back (whole), no bootloader is written, and the system image is.
TEST_F(QemuWholeUpdate, FromTheBootloaderPromptAfterAReadBack) {
  ASSERT_NO_FATAL_FAILURE(boot("Hit any key to stop autoboot"));
  auto prompt = board_->type("\n", kPrompt, 30s);
  ASSERT_TRUE(prompt) << prompt.error().text() << where();
  const std::size_t before = board_->console().size();
  const UpdateRun run = update({"-serverip", kServer, "-boardip", kBoardIp}, {"10.9.9.1/24"});

  EXPECT_EQ(run.status, 0) << run.out << run.err << where();
  EXPECT_EQ(missingInOrder(run.out, {"The board waits at its bootloader prompt kestrel>; going on "
                                     "from there.",
                                     "Setting up IP addresses", "Flashing sysupgrade image",
                                     "All done! Enjoy your updated Zel"}),
            "")
      << run.out << where();
  for (const char* absent :
       {"Rebooting the board", "Reboot the board using ZEL RST button", "Flashing Bootloader"}) {
    EXPECT_EQ(run.out.find(absent), std::string::npos) << absent << "\n" << run.out;
  }
  const std::string console = board_->console();
  EXPECT_EQ(missingInOrder(console,
                           {"crc32 0x4100000 0x" + hex(bootloader_.size()), "==> ",
                            "tftp 0x80060000 " + systemName(), "erase 0x4160000 +0x",
                            "Erased 1 sectors", "reset", versionLine(2)},
                           before),
            "")
      << where();
  EXPECT_EQ(console.find("erase 0x4100000", before), std::string::npos) << where();
  EXPECT_EQ(console.find("u-boot-kestrel-lede.bin", before), std::string::npos) << where();
  EXPECT_EQ(board_->stopAndRead(kQemuFlash.bootloader.address, bootloader_.size()), bootloader_);
  EXPECT_EQ(board_->stopAndRead(kQemuFlash.systemImage, newSystem_.size()), newSystem_) << where();
}

// The system image's request answered with a TFTP ERROR 1 on the way: QEMU's gateway is the
// server's address here, and its own TFTP service answers before any file server could. The
// download fails at once on U-Boot's line, which the run quotes, and nothing is erased.
TEST_F(QemuWholeUpdate, ATftpErrorEndsTheDownloadAtOnceAndNothingIsErased) {
  const fs::path empty = work_ / "gateway-tftp";
  fs::create_directories(empty);
  ASSERT_NO_FATAL_FAILURE(
      boot("Please press Enter to activate this console", {.gatewayTftp = empty}));
  const std::size_t before = board_->console().size();
  const UpdateRun run =
      update({"-serverip", kGateway, "-boardip", kBoardIp}, {fmt::format("{}/24", kGateway)});

  const std::string uboot = "TFTP error: 'File not found' (1)";
  EXPECT_NE(run.out.find(fmt::format("U-Boot answered \"{}\" to \"tftp 0x80060000 {}\"", uboot,
                                     systemName())),
            std::string::npos)
      << run.out << run.err << where();
  // At once: no wait of the attempt ran out.
  EXPECT_EQ(run.out.find("timer expired"), std::string::npos) << run.out;
  const std::string console = board_->console();
  EXPECT_EQ(missingInOrder(console, {"tftp 0x80060000 " + systemName(), uboot}, before), "")
      << where();
  EXPECT_EQ(console.find("erase", before), std::string::npos) << where();
  EXPECT_EQ(console.find("cp.b $fileaddr", before), std::string::npos) << where();
  // Another device answered: the hints do not blame the path to this computer.
  EXPECT_NE(run.err.find("another device answered for " + std::string(kGateway)), std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("cannot reach this computer"), std::string::npos) << run.err;
  // The run ends with the last attempt's cause, the board's own line, on standard error.
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.err.find(fmt::format("The update failed: attempt 4 of 4 failed at \"tftp "
                                     "0x80060000 {}\": U-Boot answered \"{}\"",
                                     systemName(), uboot)),
            std::string::npos)
      << run.err;
  EXPECT_EQ(board_->stopAndRead(kQemuFlash.systemImage, oldSystem_.size()), oldSystem_) << where();
}

// A dead network: QEMU drops everything the board sends beyond its gateway, so no ping is
// answered, and the host has no other address to move on to.
TEST_F(QemuWholeUpdate, ADeadNetworkEndsTheRunWithoutErasing) {
  ASSERT_NO_FATAL_FAILURE(boot("Please press Enter to activate this console", {.restrict = true}));
  const std::size_t before = board_->console().size();
  const UpdateRun run = update({"-serverip", kServer, "-boardip", kBoardIp}, {"10.9.9.1/24"});

  EXPECT_EQ(missingInOrder(run.out, {"Got shell: kestrel", "Setting up IP addresses"}), "")
      << run.out << where();
  EXPECT_NE(run.err.find(fmt::format("hint: the board at {} got no answer to its ping from this "
                                     "computer at {}",
                                     kBoardIp, kServer)),
            std::string::npos)
      << run.err << where();
  const std::string console = board_->console();
  EXPECT_EQ(missingInOrder(console, {fmt::format("ping {}", kServer)}, before), "") << where();
  EXPECT_EQ(console.find("tftp", before), std::string::npos) << where();
  EXPECT_EQ(console.find("erase", before), std::string::npos) << where();

  // TODAY'S END of a dead network: four attempts with the host's one address, and the run ends
  // with the last one's failure on standard error and status 1. When the dialogue's handling of
  // a failed ping changes, change this.
  EXPECT_EQ(run.status, 1) << run.out << run.err << where();
  EXPECT_NE(run.err.find("The update failed: attempt 4 of 4 failed"), std::string::npos)
      << run.err << where();
  EXPECT_EQ(run.out.find(std::string(flashing::kNoAddressMessage)), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("Flashing sysupgrade image"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace zel::qemu_board
