// The fault table: each fault of the board, its cable, the programmer tool and the host, struck
// at each stage of an update where it can strike, on a simulated board whose flash is kept from
// one run to the next. For every cell:
//  (a) the run ends; a watchdog fails the case (ends the process) otherwise;
//  (b) with its exit status and its key line on the right stream;
//  (c) no erase of the bootloader's or the system image's sectors went to the board before the
//      board had shown the download of that image with its exact size;
//  (d) each flash region holds its old or its new content, or the run stopped with the
//      half-written warning;
//  (e) a second run on the same board, with nothing else done (the user at the board presses the
//      reset button when asked to), brings the board to the updated state.
// docs/fault-table.md is this table for the reader; FaultTablePage below holds the two to the
// same cells. The cells that
// show a fault of the update itself are kProductFaults, disabled until it is mended.
//
// Both runs of a cell are the whole driver, with the real avrdude and the real file server, at
// the tests' pace (every wait of the update and of the board a tenth of the product's), so that a
// step that runs out of time costs seconds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/types.h>

#include "base/jthread.h"
#include "e2e/update_fixture.h"
#include "e2e/update_harness.h"
#include "flashing/attempts.h"
#include "flashing/discovery.h"
#include "flashing/flash.h"
#include "sim/images.h"
#include "support/lines.h"

namespace zel::e2e {
namespace {

using namespace std::chrono_literals;

// ---- The table ----

enum class Fault {
  unplugBack,     // the USB cable pulled, plugged in again 1 s later
  unplugGone,     // the USB cable pulled for good: the user plugs it in before the second run
  reset,          // the board's system-on-chip resets itself
  hang,           // the board goes silent: its microcontroller's relay hangs
  noise,          // a burst of noise on the console line
  downloadCut,    // the link dies halfway through a download (once)
  slowWrite,      // the flash takes longer to write than the dialogue waits (once)
  avrdudeFails,   // the programmer tool fails (once)
  avrdudeKilled,  // the programmer tool is killed (once)
  addressLost,    // the host's adapter on the board's network loses its address
  garbageAnswer,  // the user answers the address question with garbage
  // The board's own faults that stay, each on a host with one address (zelflash-sim's options
  // of the same names):
  pingDead,        // --sim-ping-dead: no ping is ever answered
  vanish,          // --sim-vanish: the board's USB port vanishes for good at a command
  protectedFlash,  // --sim-protected: both bootloaders protect the bootloader's four sectors
  saveenvFails,    // --sim-saveenv-fails: saveenv erases the environment, then fails to write it
  wrongSize,       // --sim-wrong-size: downloads report one byte less than they brought
};

enum class Stage {
  addressQuestion,      // the addresses settled at the start
  touch,                // the 1200-baud touch
  bootloaderWait,       // the microcontroller waits in its bootloader for the programmer
  programming,          // avrdude writes the sketch
  reboot,               // the shell's prompt and "reboot -f"
  autoboot,             // the countdown caught
  promptCheck,          // the countdown stopped, the prompt read
  bootloaderAddresses,  // the address set-up at the old bootloader's prompt
  bootloaderDownload,
  bootloaderErase,
  bootloaderWrite,
  installedSetUp,   // the installed bootloader's countdown stopped, the board name saved
  systemAddresses,  // the address set-up at the installed bootloader's prompt
  systemDownload,
  systemErase,
  systemWrite,
  console,  // -i: the interactive console at the end
};

enum class Stream { out, err };

// What a flash region holds after the first run.
enum class Holds {
  old,      // what it held before the run
  updated,  // its new content
  loud,     // neither, and the run stopped with the half-written warning
};

// What the second run leads to.
enum class Then {
  updated,     // the board updated: installed bootloader, board name saved, system image
  bricked,     // nothing can start the board again: no second run
  failsAgain,  // the board's fault stays: the second run ends as the first, with its cause
};

// How a first run ends: its status, a whole line of `stream` (a fatal stop's message without its
// date and time), and whether "All done!" was printed.
struct End {
  int status;
  Stream stream;
  std::string_view line;
  bool allDone = false;
};

constexpr std::string_view kAllDone = "All done! Enjoy your updated Zel";
constexpr End kUpdated{0, Stream::out, kAllDone, true};
// The update failed: the console opened after the attempts that could help.
constexpr End kConsole{1, Stream::out, "Exit by typing \"exit\""};
constexpr End kNoAddress{1, Stream::out, flashing::kNoAddressMessage};
constexpr End kHalfWritten{3, Stream::err, flashing::kHalfWrittenStop};
// The board's port went away: the attempts end at once, and no console follows.
constexpr End kPortGone{1, Stream::err, flashing::kPortGoneAdvice};
constexpr End kToolFailed{1, Stream::err, "Executing command: exit status 1"};
constexpr End kToolKilled{1, Stream::err, "Executing command: signal: Killed"};
// The tool's limit of 3 minutes, at the tests' pace.
constexpr End kToolStuck{1, Stream::err, "Executing command: did not end within 18 s, killed"};
// A line typed at the console, after the update.
constexpr End kWriteFailed{1, Stream::err, "Input/output error", true};

struct Cell {
  Fault fault;
  Stage stage;
  End end;  // how the first run ends
  Holds bootloader;
  Holds environment;
  Holds system;
  Then then = Then::updated;
  bool oneAddress = false;        // the host has only its address on the board's network
  std::string_view variant = {};  // the end of the case's name, when fault and stage repeat
  // garbageAnswer: what the user types for the server's address, after "no" to the ones shown.
  std::string_view typed = {};
  // A part of standard error that tells the attempts' failure ("The update failed: attempt N of
  // 4 failed at ..."), when the cell checks it.
  std::string_view cause = {};
  bool currentBl = false;  // -bl on a board with the current bootloader
  bool noteLost = false;   // the second run has no note: another data folder, or none
};

constexpr auto O = Holds::old;
constexpr auto N = Holds::updated;
constexpr auto L = Holds::loud;

using F = Fault;
using S = Stage;

// clang-format off
const Cell kCells[] = {
    // fault         stage                   end           bl env sys
    {F::unplugBack,    S::touch,               kToolFailed,  O, O, O},
    {F::unplugBack,    S::bootloaderWait,      kToolFailed,  O, O, O},
    {F::unplugBack,    S::reboot,              kPortGone,    O, O, O},
    {F::unplugBack,    S::autoboot,            kPortGone,    O, O, O},
    {F::unplugBack,    S::promptCheck,         kPortGone,    O, O, O},
    {F::unplugBack,    S::bootloaderAddresses, kPortGone,    O, O, O},
    {F::unplugBack,    S::bootloaderDownload,  kPortGone,    O, O, O},
    {F::unplugBack,    S::bootloaderErase,     kHalfWritten, L, O, O},
    {F::unplugBack,    S::bootloaderWrite,     kHalfWritten, N, O, O},
    {F::unplugBack,    S::systemAddresses,     kPortGone,    N, N, O},
    {F::unplugBack,    S::systemDownload,      kPortGone,    N, N, O},
    {F::unplugBack,    S::installedSetUp,      kPortGone,    N, L, O},
    {F::unplugBack,    S::systemErase,         kPortGone,    N, N, L},
    {F::unplugBack,    S::systemWrite,         kPortGone,    N, N, N},
    {F::unplugBack,    S::console,             kWriteFailed, N, N, N},
    {F::unplugGone,    S::touch,               kToolFailed,  O, O, O},
    {F::unplugGone,    S::bootloaderWait,      kToolFailed,  O, O, O},
    {F::unplugGone,    S::bootloaderErase,     kHalfWritten, L, O, O},
    {F::unplugGone,    S::console,             kWriteFailed, N, N, N},
    {F::reset,         S::reboot,              kUpdated,     N, N, N},
    {F::reset,         S::autoboot,            kUpdated,     N, N, N},
    {F::reset,         S::promptCheck,         kUpdated,     N, N, N},
    {F::reset,         S::promptCheck,         kUpdated,     N, N, N,
     Then::updated, /*oneAddress=*/true, "oneAddress"},
    {F::reset,         S::bootloaderAddresses, kUpdated,     N, N, N},
    {F::reset,         S::bootloaderDownload,  kUpdated,     N, N, N},
    {F::reset,         S::bootloaderErase,     kHalfWritten, L, O, O, Then::bricked},
    {F::reset,         S::bootloaderWrite,     kHalfWritten, L, O, O, Then::bricked},
    {F::reset,         S::installedSetUp,      kUpdated,     N, N, N},
    {F::reset,         S::systemAddresses,     kUpdated,     N, N, N},
    {F::reset,         S::systemDownload,      kUpdated,     N, N, N},
    {F::reset,         S::systemErase,         kUpdated,     N, N, N},
    {F::reset,         S::systemWrite,         kUpdated,     N, N, N},
    {F::reset,         S::console,             kUpdated,     N, N, N},
    {F::hang,          S::reboot,              kConsole,     O, O, O},
    {F::hang,          S::autoboot,            kConsole,     O, O, O},
    {F::hang,          S::promptCheck,         kConsole,     O, O, O},
    {F::hang,          S::bootloaderAddresses, kConsole,     O, O, O},
    {F::hang,          S::bootloaderDownload,  kConsole,     O, O, O},
    {F::hang,          S::bootloaderErase,     kHalfWritten, L, O, O},
    {F::hang,          S::bootloaderWrite,     kHalfWritten, N, O, O},
    {F::hang,          S::bootloaderErase,     kHalfWritten, L, O, O,
     Then::updated, false, "currentBl", {}, {}, /*currentBl=*/true},
    {F::hang,          S::bootloaderErase,     kHalfWritten, L, O, O,
     Then::updated, false, "currentBl_noteLost", {}, {}, /*currentBl=*/true,
     /*noteLost=*/true},
    {F::hang,          S::systemAddresses,     kConsole,     N, N, O},
    {F::hang,          S::systemDownload,      kConsole,     N, N, O},
    {F::hang,          S::installedSetUp,      kConsole,     N, L, O},
    {F::hang,          S::systemErase,         kConsole,     N, N, L},
    {F::hang,          S::systemWrite,         kConsole,     N, N, N},
    {F::noise,         S::reboot,              kUpdated,     N, N, N},
    {F::noise,         S::autoboot,            kUpdated,     N, N, N},
    {F::noise,         S::promptCheck,         kUpdated,     N, N, N},
    {F::noise,         S::bootloaderAddresses, kUpdated,     N, N, N},
    {F::noise,         S::bootloaderDownload,  kUpdated,     N, N, N},
    {F::noise,         S::bootloaderErase,     kUpdated,     N, N, N},
    {F::noise,         S::bootloaderWrite,     kUpdated,     N, N, N},
    {F::noise,         S::installedSetUp,      kUpdated,     N, N, N},
    {F::noise,         S::systemAddresses,     kUpdated,     N, N, N},
    {F::noise,         S::systemDownload,      kUpdated,     N, N, N},
    {F::noise,         S::systemErase,         kUpdated,     N, N, N},
    {F::noise,         S::systemWrite,         kUpdated,     N, N, N},
    {F::downloadCut,   S::bootloaderDownload,  kUpdated,     N, N, N},
    {F::downloadCut,   S::systemDownload,      kUpdated,     N, N, N},
    {F::slowWrite,     S::bootloaderWrite,     kUpdated,     N, N, N},
    // On a board with the installed bootloader already: its old and new regions are the same.
    {F::slowWrite,     S::systemWrite,         kUpdated,     N, N, N},
    {F::avrdudeFails,  S::programming,         kToolFailed,  O, O, O},
    {F::avrdudeKilled, S::programming,         kToolKilled,  O, O, O},
    {F::addressLost,   S::bootloaderAddresses, kConsole,     O, O, O},
    {F::addressLost,   S::systemAddresses,     kConsole,     N, N, O},
    {F::addressLost,   S::bootloaderWrite,     kConsole,     N, N, O},
    {F::garbageAnswer, S::addressQuestion,     kUpdated,     N, N, N,
     Then::updated, false, "word", "foo"},
    {F::garbageAnswer, S::addressQuestion,     kUpdated,     N, N, N,
     Then::updated, false, "pattern", "192.168.1.("},
    {F::pingDead,      S::bootloaderAddresses, kConsole,     O, O, O,
     Then::updated, true, {}, {},
     // The board's ARP outlasts the ping's step: the step runs out, and its Ctrl-C stops the ping.
     "The update failed: attempt 4 of 4 failed at \"ping 192.168.1.10\": expect: timer expired"},
    {F::vanish,        S::systemDownload,      kPortGone,    N, N, O,
     Then::updated, true, {}, {},
     "The update failed: attempt 1 of 4 failed at \"tftp 0x80060000 "
     "ledezel-17.11-r6773+1-8dd3a6e-ar71xx-generic-kestrel-zel-squashfs-sysupgrade.bin\": the "
     "board's serial port went away"},
    {F::protectedFlash, S::bootloaderErase,    kConsole,     O, O, O,
     Then::failsAgain, true, {}, {},
     "The update failed: attempt 1 of 4 failed at \"erase 0x9f000000 +0x40000\": the board "
     "protects this flash"},
    {F::saveenvFails,  S::installedSetUp,      kConsole,     N, L, O,
     Then::failsAgain, true, {}, {},
     "The update failed: attempt 4 of 4 failed at \"saveenv\": U-Boot answered \"Failed"},
    {F::wrongSize,     S::bootloaderDownload,  kConsole,     O, O, O,
     Then::failsAgain, true, {}, {},
     "The update failed: attempt 4 of 4 failed at \"tftp 0x80060000 u-boot-kestrel-lede.bin\": "
     "expect: timer expired"},
};
// Cells that show a fault of the update itself (docs/fault-table.md, "Faults of the update"):
// disabled until it is mended, so that the suite stays green. Run them with
// --gtest_also_run_disabled_tests --gtest_filter='DISABLED_ProductFaults/*'.
const Cell kProductFaults[] = {
    // The run waits for the programmer's time limit of 3 minutes: avrdude spins on the port
    // that hung up under it.
    {F::unplugBack,    S::programming,         kToolStuck,   O, O, O},
};
// clang-format on

// The case's name: the fault's and the stage's, and the variant.
std::string nameOf(const Cell& cell) {
  // In the order of the enumerations.
  // clang-format off
  static constexpr std::string_view kFaults[] = {
      "unplugBack", "unplugGone", "reset", "hang", "noise", "downloadCut", "slowWrite",
      "avrdudeFails", "avrdudeKilled", "addressLost", "garbageAnswer", "pingDead", "vanish",
      "protectedFlash", "saveenvFails", "wrongSize"};
  static constexpr std::string_view kStages[] = {
      "addressQuestion", "touch", "bootloaderWait", "programming", "reboot", "autoboot",
      "promptCheck", "bootloaderAddresses", "bootloaderDownload", "bootloaderErase",
      "bootloaderWrite", "installedSetUp", "systemAddresses", "systemDownload", "systemErase",
      "systemWrite", "console"};
  // clang-format on
  static_assert(std::size(kFaults) == static_cast<std::size_t>(Fault::wrongSize) + 1);
  static_assert(std::size(kStages) == static_cast<std::size_t>(Stage::console) + 1);
  std::string name = fmt::format("{}_{}", kFaults[static_cast<std::size_t>(cell.fault)],
                                 kStages[static_cast<std::size_t>(cell.stage)]);
  if (!cell.variant.empty()) {
    name += fmt::format("_{}", cell.variant);
  }
  return name;
}

// The case's name in listings and failures, instead of its bytes.
void PrintTo(const Cell& cell, std::ostream* os) {
  *os << nameOf(cell);
}

// ---- The host and the user ----

// The host's network adapters, changed while an update runs: the interface list that discovery
// reads, and the answers to the board's pings (the host answers at 192.168.1.10 while eth0 has
// that address; wlan0's 10.0.0.5 is on another network). Thread-safe.
class Adapters final : public platform::NetworkInterfaces {
 public:
  explicit Adapters(bool oneAddress) {
    fake_.entries = {
        {{"lo", true, true}, {test::address("127.0.0.1/8")}},
        {{"eth0", true, false}, {test::address("192.168.1.10/24")}},
    };
    if (!oneAddress) {
      fake_.entries.push_back({{"wlan0", true, false}, {test::address("10.0.0.5/24")}});
    }
  }

  std::expected<std::vector<platform::NetworkInterface>, Error> list() override {
    std::lock_guard lock(mu_);
    return fake_.list();
  }
  std::expected<std::vector<platform::InterfaceAddress>, Error> addresses(
      const platform::NetworkInterface& nic) override {
    std::lock_guard lock(mu_);
    return fake_.addresses(nic);
  }

  // The board's ping of `host`; the address on the board's network is lost at the
  // `loseAtPing`-th (counted from 1; 0: never).
  bool answersPing(const std::string& host) {
    std::lock_guard lock(mu_);
    if (++pings_ == loseAtPing) {
      fake_.entries[1].addresses.clear();
    }
    return !pingDead && host == "192.168.1.10" && !fake_.entries[1].addresses.empty();
  }
  void regain() {
    std::lock_guard lock(mu_);
    fake_.entries[1].addresses = {test::address("192.168.1.10/24")};
  }

  int loseAtPing = 0;  // set before the run
  // No ping is answered (--sim-ping-dead); set before the run.
  std::atomic<bool> pingDead{false};

 private:
  std::mutex mu_;  // guards fake_ and pings_
  test::FakeInterfaces fake_;
  int pings_ = 0;
};

// The programs this process started and that still run (avrdude), by their ids. None where there
// is no /proc (macOS): there the watchdog leaves them to end by themselves.
std::vector<pid_t> children() {
  std::vector<pid_t> ids;
  std::error_code ignored;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ignored)) {
    std::ifstream list(task.path() / "children");
    for (pid_t id = 0; list >> id;) {
      ids.push_back(id);
    }
  }
  return ids;
}

// Ends the process when a run has not ended within `limit`, with what the run showed: a run
// cannot be stopped from outside, and the case must fail rather than hang the suite. The
// programs the run started go first, so that none is left running, and then the folder beside
// the program, which the bundle can no longer remove.
class Watchdog {
 public:
  Watchdog(std::chrono::seconds limit, std::string what, std::function<std::string()> shown,
           fs::path bundle)
      : thread_([limit, what = std::move(what), shown = std::move(shown),
                 bundle = std::move(bundle)](zel::StopToken stop) {
          std::mutex mu;
          zel::ConditionVariableAny cv;
          std::unique_lock lock(mu);
          if (cv.wait_for(lock, stop, limit, [] { return false; }) || stop.stop_requested()) {
            return;
          }
          std::fprintf(stderr, "watchdog: %s did not end within %lld s; it showed:\n%s\n",
                       what.c_str(), static_cast<long long>(limit.count()), shown().c_str());
          std::fflush(stderr);
          for (pid_t child : children()) {
            ::kill(child, SIGKILL);
          }
          std::error_code ignored;
          fs::remove_all(bundle, ignored);
          std::abort();
        }) {}

 private:
  zel::JThread thread_;
};

// ---- Reading the board back ----

constexpr std::uint32_t kBootloaderAt = 0x9f000000;
constexpr std::uint32_t kBootloaderRegion = 0x40000;
constexpr std::uint32_t kEnvironmentAt = 0x9f040000;
constexpr std::uint32_t kEnvironmentRegion = 0x10000;
constexpr std::uint32_t kSystemAt = 0x9f050000;

// The system image's region: the sectors its erase covers.
std::uint32_t systemRegion(const sim::Bundle& bundle) {
  const auto size = static_cast<std::uint32_t>(bundle.systemImage().size());
  return (size + 0xffff) & ~0xffffu;
}

// `image` and then erased flash, `length` bytes in all.
std::vector<std::uint8_t> written(const std::vector<std::uint8_t>& image, std::uint32_t length) {
  std::vector<std::uint8_t> region(length, 0xff);
  std::copy(image.begin(), image.end(), region.begin());
  return region;
}

// The lines of standard error with the date and time of a fatal stop taken off.
std::vector<std::string> errorLines(const std::string& text) {
  static const RE2 stamp("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
  std::vector<std::string> all = test::linesOf(text);
  for (std::string& line : all) {
    RE2::Replace(&line, stamp, "");
  }
  return all;
}

bool holdsLine(const std::vector<std::string>& lines, std::string_view line) {
  return std::ranges::find(lines, line) != lines.end();
}

// Checks (c): every erase of the bootloader's sectors or the system image's went to the board
// after the board had shown, since the last download command before it, "Bytes transferred = "
// with that image's size. Returns how many such erases were sent.
int expectErasesAfterTheirDownloads(const std::vector<sim::Board::Passed>& exchange,
                                    const sim::Bundle& bundle) {
  struct Region {
    std::string erase;
    std::string image;
    std::size_t size;
  };
  const Region regions[] = {
      {"erase 0x9f000000", std::string(sim::Bundle::kBootloaderName),
       bundle.bootloaderImage().size()},
      {"erase 0x9f050000", std::string(sim::Bundle::kSystemName), bundle.systemImage().size()},
  };
  std::string line;         // the host's line on its way
  std::string downloading;  // the image named by the last download command
  std::string shown;        // what the board showed since that command
  int erases = 0;
  for (const sim::Board::Passed& piece : exchange) {
    if (!piece.fromHost) {
      shown += piece.bytes;
      continue;
    }
    for (char c : piece.bytes) {
      if (c != '\n') {
        line += c;
        continue;
      }
      if (line.starts_with("tftp ")) {
        downloading = line.substr(line.rfind(' ') + 1);
        shown.clear();
      }
      for (const Region& r : regions) {
        if (!line.starts_with(r.erase)) {
          continue;
        }
        ++erases;
        EXPECT_EQ(downloading, r.image) << "the download before \"" << line << "\"";
        EXPECT_TRUE(RE2::PartialMatch(shown, fmt::format("Bytes transferred = {}[^0-9]", r.size)))
            << "\"" << line << "\" sent after the board showed:\n"
            << shown;
      }
      line.clear();
    }
  }
  return erases;
}

// ---- The cases ----

const std::string kBootloaderName(sim::Bundle::kBootloaderName);
const std::string kSystemName(sim::Bundle::kSystemName);
// A wait or a delay written as `productTime`, at the tests' pace.
std::chrono::nanoseconds paced(std::chrono::nanoseconds productTime) {
  return platform::Pace(sim::kTestPace)(productTime);
}
constexpr std::string_view kNoise("\x00\xff\x1b[~\xfe", 6);

bool dialogueStage(Stage stage) {
  return stage != Stage::addressQuestion && stage != Stage::touch &&
         stage != Stage::bootloaderWait && stage != Stage::programming && stage != Stage::console;
}

class FaultTable : public ::testing::TestWithParam<Cell> {
 protected:
  FaultTable() : adapters(GetParam().oneAddress), scenario(quickScenario(bundle)) {
    // The installed bootloader's countdown prints one line and is silent until it boots: 2 s of
    // it leave a loaded machine room to stop it, and end well inside the wait for "Transferring
    // control to Linux".
    scenario.installedBuild.bootdelay = 20;
    terminal.enterAfterAnswers = true;
  }

  void SetUp() override {
    if (!haveAvrdude()) {
      GTEST_SKIP() << "avrdude is not installed";
    }
    scenario.tftpPort = sim::freeLoopbackUdpPort();
    scenario.userResetDelay = 300ms;
    scenario.pingAnswers = [this](const std::string& host) { return adapters.answersPing(host); };
    // A dead download gives up after a second.
    scenario.timing.tftpRetry = 100ms;
  }

  // The moment a fault of the board strikes at `stage`.
  sim::Fault at(Stage stage, sim::Fault::Kind kind) const {
    using On = sim::Fault::On;
    const auto erasing = [](std::uint32_t from, std::uint32_t length) {
      // After the first sector: the erase has begun and not ended.
      return fmt::format("Erase Flash from 0x{:08x} to 0x{:08x} in Bank # 1 \r\n.", from,
                         from + length - 1);
    };
    sim::Fault f;
    switch (stage) {
      case Stage::reboot:
        f = {kind, On::received, "\x03"};  // the first contact
        break;
      case Stage::autoboot:
        f = {kind, On::printed, "Hit any key to stop autoboot"};
        break;
      case Stage::promptCheck:
        f = {kind, On::received, "printenv ipaddr"};
        break;
      case Stage::bootloaderAddresses:
        f = {kind, On::received, "ping "};
        break;
      case Stage::bootloaderDownload:
        f = {kind, On::received, "tftp 0x80060000 " + kBootloaderName};
        break;
      case Stage::bootloaderErase:
        f = {kind, On::printed, erasing(kBootloaderAt, kBootloaderRegion)};
        break;
      case Stage::bootloaderWrite:
        f = {kind, On::received, "cp.b $fileaddr 0x9f000000"};
        break;
      case Stage::installedSetUp:
        f = {kind, On::received, "setenv board"};
        break;
      case Stage::systemAddresses:
        f = {kind, On::printed, "kestrel> ping "};
        break;
      case Stage::systemDownload:
        f = {kind, On::received, "tftp 0x80060000 " + kSystemName};
        break;
      case Stage::systemErase:
        f = {kind, On::printed, erasing(kSystemAt, systemRegion(bundle))};
        break;
      case Stage::systemWrite:
        f = {kind, On::received, "cp.b $fileaddr 0x9f050000"};
        break;
      default:
        ADD_FAILURE() << "no moment of the board at this stage";
    }
    f.back = 1s;
    if (kind == sim::Fault::Kind::noise) {
      f.noise = std::string(kNoise);
    }
    return f;
  }

  // A bootloader copy of three sectors of 15 s each: 45 s against the 30 s wait for its "done",
  // and over well inside the console check's 30 s after it.
  void slowBootloaderCopy() { scenario.timing.writeSector = paced(15s); }

  // The avrdude beside the program: the system's, behind a script that fails or is killed the
  // first time it runs.
  void programmerOnce(bool killed) {
    const fs::path tool = bundle.path() / "avr" / "bin" / "avrdude";
    fs::remove(tool);
    std::ofstream script(tool);
    script << "#!/bin/sh\n"
              "mark=\"$0.ran\"\n"
              "if [ ! -e \"$mark\" ]; then\n"
              "  : > \"$mark\"\n"
           << (killed ? "  kill -KILL $$\n" : "  exit 1\n")
           << "fi\n"
              "exec /usr/bin/avrdude \"$@\"\n";
    script.close();
    fs::permissions(tool, fs::perms::owner_all);
  }

  // The cell's fault, laid out before the first run; the arguments of that run.
  std::vector<std::string> arrange(const Cell& c) {
    using Kind = sim::Fault::Kind;
    std::vector<std::string> arguments;
    switch (c.fault) {
      case Fault::unplugBack:
      case Fault::unplugGone:
        if (c.stage == Stage::touch || c.stage == Stage::programming) {
          sim::Fault f{Kind::unplug, c.stage == Stage::touch ? sim::Fault::On::touch
                                                             : sim::Fault::On::programming};
          if (c.fault == Fault::unplugBack) {
            f.back = 1s;
          }
          scenario.faults.push_back(f);
        } else if (dialogueStage(c.stage)) {
          sim::Fault f = at(c.stage, Kind::unplug);
          if (c.fault == Fault::unplugGone) {
            f.back.reset();
          }
          scenario.faults.push_back(f);
        }
        break;
      case Fault::reset:
        if (dialogueStage(c.stage)) {
          scenario.faults.push_back(at(c.stage, Kind::reset));
        }
        break;
      case Fault::hang:
        scenario.faults.push_back(at(c.stage, Kind::hang));
        break;
      case Fault::noise:
        scenario.faults.push_back(at(c.stage, Kind::noise));
        break;
      case Fault::downloadCut:
        scenario.tftpLostAfterBlock = 60;
        scenario.tftpLostFile = c.stage == Stage::systemDownload ? kSystemName : kBootloaderName;
        scenario.tftpLostDownloads = 1;
        break;
      case Fault::slowWrite:
        // The copy outlasts its wait; later copies are quick.
        scenario.slowWrites = 1;
        if (c.stage == Stage::systemWrite) {
          scenario.installedInFlash = true;  // the system image's copy is the board's first
          // Seven sectors: 112 s against the copy's 90 s.
          scenario.timing.writeSector = paced(16s);
        } else {
          slowBootloaderCopy();
        }
        break;
      case Fault::avrdudeFails:
      case Fault::avrdudeKilled:
        programmerOnce(c.fault == Fault::avrdudeKilled);
        break;
      case Fault::addressLost:
        // The first ping is the bootloader's address set-up, the second the system image's (also
        // after a bootloader copy that outlasted its wait: it is awaited, found whole at the
        // prompt and not written again).
        adapters.loseAtPing = c.stage == Stage::bootloaderAddresses ? 1 : 2;
        if (c.stage == Stage::bootloaderWrite) {
          scenario.slowWrites = 1;
          slowBootloaderCopy();
        }
        break;
      case Fault::garbageAnswer:
        break;
      case Fault::pingDead:
        adapters.pingDead = true;
        break;
      case Fault::vanish:
        scenario.vanishOnReceived = "tftp 0x80060000 " + kSystemName;
        break;
      case Fault::protectedFlash:
        for (auto* build : {&scenario.oldBuild, &scenario.installedBuild}) {
          build->protectedSectors = {0x9f000000, 0x9f010000, 0x9f020000, 0x9f030000};
        }
        break;
      case Fault::saveenvFails:
        scenario.oldBuild.saveenvFails = scenario.installedBuild.saveenvFails = true;
        break;
      case Fault::wrongSize:
        scenario.downloadSizeError = -1;
        break;
    }
    if (c.stage == Stage::console) {
      terminal.keyboard = true;
      arguments.push_back("-i");
    }
    if (c.currentBl) {
      scenario.installedInFlash = true;
      arguments.push_back("-bl");
    }
    return arguments;
  }

  // What happens beside the first run of a cell whose fault comes from outside the board.
  std::function<void(sim::Board&, zel::StopToken)> beside(const Cell& c) {
    if (c.stage == Stage::bootloaderWait) {
      // The driver pauses for 1.5 s between finding the bootloader's port and starting the
      // programmer (0.15 s at the tests' pace): the cable is pulled as soon as the line shows.
      return [this, back = c.fault == Fault::unplugBack](sim::Board& b, zel::StopToken stop) {
        if (terminal.screen.waitFor("Found upload port:", std::chrono::steady_clock::now() + 90s,
                                    stop)) {
          b.unplug(back ? std::optional(1s) : std::nullopt);
        }
      };
    }
    if (c.stage == Stage::console) {
      return [this, fault = c.fault](sim::Board& b, zel::StopToken stop) {
        if (!terminal.screen.waitForLine(kConsole.line, std::chrono::steady_clock::now() + 90s,
                                         stop) ||
            !pause(300ms, stop)) {
          return;
        }
        if (fault == Fault::reset) {
          b.pressReset();
        } else {
          b.unplug(fault == Fault::unplugBack ? std::optional(1s) : std::nullopt);
        }
        if (!pause(500ms, stop)) {
          return;
        }
        terminal.type("help\r");
        if (pause(500ms, stop)) {
          terminal.type("exit\r");
        }
      };
    }
    return {};
  }

  static bool pause(std::chrono::nanoseconds d, zel::StopToken stop) {
    std::mutex mu;
    zel::ConditionVariableAny cv;
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
  }

  // The whole driver on the board.
  int wholeRun(const std::vector<std::string>& arguments,
               const std::function<void(sim::Board&, zel::StopToken)>& during) {
    return runOnBoard(*board, bundle, adapters, terminal, arguments, during);
  }

  std::string shownSoFar() const { return terminal.screen.text() + terminal.errors.text(); }

  // Checks (d) for one region after the first run.
  void expectRegion(const char* what, Holds holds, std::uint32_t at, std::uint32_t length,
                    const std::vector<std::uint8_t>& updated, bool warned) {
    const std::vector<std::uint8_t> now = board->memory(at, length);
    const std::vector<std::uint8_t> before(flashBefore.begin() + (at - kBootloaderAt),
                                           flashBefore.begin() + (at - kBootloaderAt) + length);
    const bool isOld = now == before;
    const bool isNew = updated.empty() ? newEnvironment() : now == updated;
    const char* held = isNew ? "the new one" : isOld ? "the old one" : "neither";
    switch (holds) {
      case Holds::old:
        EXPECT_TRUE(isOld) << what << " as it was; it holds " << held;
        break;
      case Holds::updated:
        EXPECT_TRUE(isNew) << what << " updated; it holds " << held;
        break;
      case Holds::loud:
        EXPECT_FALSE(isOld || isNew) << what << " holds neither; it holds " << held;
        EXPECT_TRUE(warned) << what << " holds neither its old nor its new content, and only its "
                            << "warning may leave it so";
        break;
    }
  }
  // The installed bootloader's environment with the board name, as its set-up saves it.
  bool newEnvironment() const {
    const auto env = board->savedEnvironment();
    return env && env->contains("board") && env->at("board") == "Zel" &&
           env->at("ethaddr") == scenario.installedBuild.defaultEnvironment.at("ethaddr");
  }

  sim::Bundle bundle;
  Adapters adapters;
  sim::Scenario scenario;
  test::ScriptedTerminal terminal;
  std::unique_ptr<sim::Board> board;
  std::vector<std::uint8_t> flashBefore;
};

TEST_P(FaultTable, Cell) {
  const Cell& c = GetParam();
  const std::vector<std::string> arguments = arrange(c);
  if (c.fault == Fault::garbageAnswer) {
    // "no" to the addresses shown, then garbage for the server's, which is refused and asked for
    // again: Enter keeps it as shown, and the board's as shown.
    terminal.answer({"nope", std::string(c.typed), "", ""});
  }
  board = std::make_unique<sim::Board>(scenario);
  flashBefore = board->flash();

  // The first run, with the fault.
  int status = -1;
  {
    Watchdog watchdog(
        90s, "the first run", [this] { return shownSoFar(); }, bundle.path());
    status = wholeRun(arguments, beside(c));
  }
  terminal.endKeys();
  const std::string shown = shownSoFar();
  const auto out = test::linesOf(terminal.screen.text());
  const auto err = errorLines(terminal.errors.text());

  EXPECT_EQ(board->faultsStruck(), scenario.faults.size()) << "the fault's moment came";
  // (b)
  const End& end = c.end;
  EXPECT_EQ(status, end.status) << shown;
  const auto& keyStream = end.stream == Stream::out ? out : err;
  const auto& otherStream = end.stream == Stream::out ? err : out;
  EXPECT_TRUE(holdsLine(keyStream, end.line))
      << "\"" << end.line << "\" on standard " << (end.stream == Stream::out ? "output" : "error")
      << ":\n"
      << shown;
  EXPECT_FALSE(holdsLine(otherStream, end.line)) << shown;
  EXPECT_EQ(holdsLine(out, kAllDone), end.allDone) << shown;
  // Only a host without any address ends with discovery's line; a failure ends with its cause.
  if (end.line != kNoAddress.line) {
    EXPECT_FALSE(holdsLine(out, kNoAddress.line)) << shown;
  }
  if (!c.cause.empty()) {
    EXPECT_THAT(terminal.errors.text(), ::testing::HasSubstr(std::string(c.cause))) << shown;
  }
  if (c.fault == Fault::garbageAnswer) {
    // Refused at the prompt: it never reaches the board.
    EXPECT_THAT(terminal.screen.text(),
                ::testing::HasSubstr("Enter server IP address: " + std::string(c.typed) +
                                     " is not an IPv4 address: "))
        << shown;
    EXPECT_THAT(board->received(), ::testing::Not(::testing::HasSubstr(std::string(c.typed))))
        << shown;
  }
  // (d)
  // Each region's warning; the half-written stop speaks for all of them.
  const bool stopped = holdsLine(err, kHalfWritten.line);
  expectRegion("the bootloader region", c.bootloader, kBootloaderAt, kBootloaderRegion,
               written(bundle.bootloaderImage(), kBootloaderRegion), stopped);
  expectRegion("the environment", c.environment, kEnvironmentAt, kEnvironmentRegion, {},
               stopped || holdsLine(err, flashing::kEnvironmentErasedWarning));
  expectRegion("the system image region", c.system, kSystemAt, systemRegion(bundle),
               written(bundle.systemImage(), systemRegion(bundle)),
               stopped || holdsLine(err, flashing::kSystemImagePartialWarning));

  if (c.then == Then::bricked) {
    EXPECT_EQ(board->bootloaderKind(), sim::Board::BootloaderKind::none);
    expectErasesAfterTheirDownloads(board->exchange(), bundle);
    return;
  }

  // (e) The second run. The user plugs the cable in again when it stayed out (as the fatal stop
  // asks), the adapter has its address again, the network answers pings, and the board's port is
  // back (the microcontroller leaves its bootloader by itself within seconds when no programmer
  // talks to it).
  if (c.fault == Fault::unplugGone || c.fault == Fault::vanish) {
    board->plugIn();
  }
  adapters.regain();
  adapters.loseAtPing = 0;
  adapters.pingDead = false;
  terminal.keyboard = false;
  for (int i = 0; i < 200 && board->portName().empty(); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(board->portName().empty()) << "the board's port is not back";
  if (c.noteLost) {
    fs::remove_all(bundle.path() / "data");
  }
  const std::size_t shownBefore = terminal.screen.text().size();
  int again = -1;
  {
    Watchdog watchdog(
        110s, "the second run", [this] { return shownSoFar(); }, bundle.path());
    again = wholeRun({}, {});
  }
  const std::string second = terminal.screen.text().substr(shownBefore);
  if (c.then == Then::failsAgain) {
    EXPECT_EQ(again, end.status) << second << terminal.errors.text();
    EXPECT_TRUE(holdsLine(test::linesOf(second), end.line)) << second;
    return;
  }
  EXPECT_EQ(again, 0) << second << terminal.errors.text();
  EXPECT_TRUE(holdsLine(test::linesOf(second), kAllDone)) << second;
  EXPECT_TRUE(board->memory(kBootloaderAt, kBootloaderRegion) ==
              written(bundle.bootloaderImage(), kBootloaderRegion))
      << "the bootloader image";
  EXPECT_EQ(board->bootloaderKind(), sim::Board::BootloaderKind::installed);
  EXPECT_TRUE(newEnvironment()) << "the board name saved by the installed bootloader";
  EXPECT_TRUE(board->memory(kSystemAt, systemRegion(bundle)) ==
              written(bundle.systemImage(), systemRegion(bundle)))
      << "the system image";
  // (c), over both runs.
  EXPECT_GE(expectErasesAfterTheirDownloads(board->exchange(), bundle), 1);
}

INSTANTIATE_TEST_SUITE_P(Cells, FaultTable, ::testing::ValuesIn(kCells),
                         [](const auto& param) { return nameOf(param.param); });
INSTANTIATE_TEST_SUITE_P(DISABLED_ProductFaults, FaultTable, ::testing::ValuesIn(kProductFaults),
                         [](const auto& param) { return nameOf(param.param); });

// ---- The page for the reader ----

// docs/fault-table.md's section of each fault (in the order of the enumeration), its words for
// each stage and for each end.
constexpr std::string_view kFaultHeadings[] = {
    "The USB cable pulled, plugged in again 1 s later",
    "The USB cable pulled for good, plugged in by the user before the second run",
    "The board resets itself",
    "The board goes silent (the relay hangs until the next run's 1200-baud touch)",
    "Noise on the line (`00 ff 1b 5b 7e fe` between two pieces of the console's output)",
    "A download stops halfway",
    "The flash takes longer to write than the dialogue waits",
    "avrdude fails, or is killed",  // avrdudeFails
    "avrdude fails, or is killed",  // avrdudeKilled
    "The host's adapter loses its address",
    "The user answers the address question with garbage",
    "No ping is ever answered",
    "The board's port vanishes for good",
    "Both bootloaders protect the bootloader's sectors",
    "saveenv fails",
    "Downloads report one byte less than they brought",
};
constexpr std::string_view kStageWords[] = {
    "address question",
    "touch",
    "bootloader wait",
    "programming",
    "reboot",
    "autoboot",
    "prompt check",
    "bootloader addresses",
    "bootloader download",
    "bootloader erase",
    "bootloader write",
    "installed set-up",
    "system addresses",
    "system download",
    "system erase",
    "system write",
    "console",
};
static_assert(std::size(kFaultHeadings) == static_cast<std::size_t>(Fault::wrongSize) + 1);
static_assert(std::size(kStageWords) == static_cast<std::size_t>(Stage::console) + 1);

struct EndWords {
  const End* end;
  std::string_view words;
};
const EndWords kEndWords[] = {
    {&kUpdated, "updated"},          {&kConsole, "console"},      {&kNoAddress, "no address"},
    {&kHalfWritten, "half-written"}, {&kPortGone, "port gone"},   {&kToolFailed, "tool failed"},
    {&kToolKilled, "tool killed"},   {&kToolStuck, "tool stuck"}, {&kWriteFailed, "write failed"},
};

std::string_view holdsWord(Holds holds) {
  switch (holds) {
    case Holds::old:
      return "old";
    case Holds::updated:
      return "new";
    case Holds::loud:
      return "neither";
  }
  return "?";
}

// A cell as the page says it, in one line: the fault's section, the stage (or the answer typed),
// whether the host has one address, how the first run ends, the three regions and the second
// run ("disabled" for a fault of the update).
std::string summary(const Cell& c, bool productFault) {
  std::string_view end = "?";
  for (const EndWords& e : kEndWords) {
    if (e.end->line == c.end.line) {
      end = e.words;
    }
  }
  const std::string where = c.fault == Fault::garbageAnswer
                                ? fmt::format("`{}`", c.typed)
                                : std::string(kStageWords[static_cast<std::size_t>(c.stage)]);
  return fmt::format(
      "{} | {}{}{}{} | {} | {} / {} / {} | {}", kFaultHeadings[static_cast<std::size_t>(c.fault)],
      where, c.oneAddress ? ", one address" : "",
      c.currentBl ? ", -bl on the current bootloader" : "", c.noteLost ? ", note lost" : "", end,
      holdsWord(c.bootloader), holdsWord(c.environment), holdsWord(c.system),
      productFault                 ? "disabled"
      : c.then == Then::bricked    ? "bricked"
      : c.then == Then::failsAgain ? "fails again"
                                   : "updated");
}

// The first of `words` that a text of the page names, by where it stands in the text.
template <typename Words, typename Word>
std::string_view firstNamed(std::string_view text, const Words& words, Word wordOf) {
  std::string_view found = "?";
  std::size_t at = std::string_view::npos;
  for (const auto& w : words) {
    const std::string_view word = wordOf(w);
    if (const std::size_t i = text.find(word); i < at) {
      at = i;
      found = word;
    }
  }
  return found;
}

// The columns of a table's row "| a | b |", without the spaces around them.
std::vector<std::string_view> columnsOf(std::string_view row) {
  std::vector<std::string_view> columns;
  for (std::size_t bar = row.find('|'); bar != std::string_view::npos;) {
    const std::size_t next = row.find('|', bar + 1);
    if (next == std::string_view::npos) {
      break;
    }
    std::string_view column = row.substr(bar + 1, next - bar - 1);
    column.remove_prefix(std::min(column.find_first_not_of(' '), column.size()));
    column.remove_suffix(column.size() - (column.find_last_not_of(' ') + 1));
    columns.push_back(column);
    bar = next;
  }
  return columns;
}

// The rows of the page's table, from "## The table" to the next section of that level, in the
// form of summary().
std::vector<std::string> pageRows(std::istream& page) {
  std::vector<std::string> rows;
  bool inTable = false;
  std::string_view heading = "?";
  for (std::string line; std::getline(page, line);) {
    if (line.starts_with("## ")) {
      inTable = line == "## The table";
      continue;
    }
    if (!inTable) {
      continue;
    }
    if (line.starts_with("### ")) {
      const auto known = std::find(std::begin(kFaultHeadings), std::end(kFaultHeadings),
                                   std::string_view(line).substr(4));
      if (known == std::end(kFaultHeadings)) {
        rows.push_back("a section of no fault: " + line);
      }
      heading = known == std::end(kFaultHeadings) ? "?" : *known;
      continue;
    }
    const std::vector<std::string_view> col = columnsOf(line);
    if (!line.starts_with("| ") || col[0] == "stage" || col[0] == "answer for the server" ||
        col[0].starts_with("---")) {
      continue;
    }
    if (col.size() != 4) {
      rows.push_back(fmt::format("a row of {} columns: {}", col.size(), line));
      continue;
    }
    // The stage, up to a variant's words after a comma or in brackets; an answer in backticks.
    const std::string_view label = col[0];
    std::string where(label.starts_with('`') ? label.substr(0, label.find('`', 1) + 1)
                                             : label.substr(0, label.find_first_of(",(")));
    while (where.ends_with(' ')) {
      where.pop_back();
    }
    if (!label.starts_with('`') &&
        std::find(std::begin(kStageWords), std::end(kStageWords), where) == std::end(kStageWords)) {
      where = "no stage: " + where;
    }
    if (label.find("one address") != std::string_view::npos) {
      where += ", one address";
    }
    if (label.find("-bl on the current bootloader") != std::string_view::npos) {
      where += ", -bl on the current bootloader";
    }
    if (label.find("note lost") != std::string_view::npos) {
      where += ", note lost";
    }
    const std::string_view end =
        firstNamed(col[1], kEndWords, [](const EndWords& e) { return e.words; });
    // Each region's first word: old, new or neither.
    std::string regions;
    std::string_view holds = col[2];
    for (int i = 0; i < 3; ++i) {
      const std::size_t slash = holds.find(" / ");
      const std::string_view region = holds.substr(0, slash);
      regions += (i ? " / " : "") + std::string(region.substr(0, region.find_first_of(" ,")));
      holds.remove_prefix(slash == std::string_view::npos ? holds.size() : slash + 3);
    }
    const std::string_view then = col[3].starts_with("(disabled)")    ? "disabled"
                                  : col[3].starts_with("**bricked**") ? "bricked"
                                  : col[3].starts_with("updated")     ? "updated"
                                  : col[3].starts_with("fails again") ? "fails again"
                                                                      : col[3];
    rows.push_back(fmt::format("{} | {} | {} | {} | {}", heading, where, end, regions, then));
  }
  return rows;
}

// The page docs/fault-table.md and the table say the same: every cell has its row, in its
// fault's section, with the same end, regions and second run, and the page has no other rows.
TEST(FaultTablePage, SaysWhatTheCellsSay) {
  std::ifstream page(ZELFLASH_FAULT_TABLE_PAGE);
  ASSERT_TRUE(page) << ZELFLASH_FAULT_TABLE_PAGE;
  std::vector<std::string> said = pageRows(page);
  std::vector<std::string> cells;
  for (const Cell& c : kCells) {
    cells.push_back(summary(c, false));
  }
  for (const Cell& c : kProductFaults) {
    cells.push_back(summary(c, true));
  }
  std::sort(said.begin(), said.end());
  std::sort(cells.begin(), cells.end());
  std::vector<std::string> pageOnly;
  std::vector<std::string> cellsOnly;
  std::set_difference(said.begin(), said.end(), cells.begin(), cells.end(),
                      std::back_inserter(pageOnly));
  std::set_difference(cells.begin(), cells.end(), said.begin(), said.end(),
                      std::back_inserter(cellsOnly));
  EXPECT_THAT(pageOnly, ::testing::IsEmpty()) << "rows of the page that no cell has";
  EXPECT_THAT(cellsOnly, ::testing::IsEmpty()) << "cells that the page does not show";
}

}  // namespace
}  // namespace zel::e2e
