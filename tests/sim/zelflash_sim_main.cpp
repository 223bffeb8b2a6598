// zelflash-sim: the real update driver on the simulated board.
//
// It lays out a bundle directory in a temporary folder (tftp/ with the two images, avr/ with
// avrdude, its configuration and the sketch), starts the real file server on a free loopback
// port, puts the simulated board behind the serial facility and a host adapter 192.168.1.10/24
// behind the interface list, and runs zelflash's driver with the remaining arguments. Its own
// options, all starting with --sim-, choose the board's scenario and are taken off first:
//
//   --sim-fresh             a board fresh from the box: no serial-terminal sketch yet
//   --sim-installed         the installed bootloader ("kestrel>") is in flash already
//   --sim-uboot             the board sits at its bootloader's prompt; asked for the reset
//                           button, the user presses it 3 s later
//   --sim-silent            the board answers nothing; asked for the reset button, the user
//                           presses it 3 s later
//   --sim-no-board-name     the saved environment lacks the board name
//   --sim-ping-dead         no ping is ever answered
//   --sim-wrong-size        downloads report one byte less than they brought
//   --sim-noise             noise bytes on the line at every power-on and every 20 lines
//   --sim-slow=US           the board's output slowed to US microseconds a character
//   --sim-erase=MS          erasing takes MS milliseconds a 64 KiB sector of flash
//   --sim-write=MS          cp.b into flash takes MS milliseconds a 64 KiB sector
//   --sim-tftp-block=US     each TFTP data block is acknowledged US microseconds late
//   --sim-vanish=TEXT       the board's USB port vanishes once the console has received TEXT
//   --sim-protected         both bootloaders protect the bootloader's four sectors
//   --sim-saveenv-fails     saveenv erases the environment and then fails to write it
//   --sim-crc32-other       crc32 prints its result without "==>"
//   --sim-starting-kernel   the installed bootloader hands over with "Starting kernel ..." alone
//   --sim-fast              the board and every wait of the update at the tests' pace (a tenth)
//   --sim-keep              keep the temporary folder (named on standard error at the end)
//
// The temporary folder is removed at the end, also when an interruption ends the program (a
// watcher process removes it once the program is gone), unless --sim-keep asks to keep it; the
// exit status is the driver's.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "driver/run.h"
#include "platform/interrupt.h"
#include "platform/platform.h"
#include "sim/board.h"
#include "sim/bundle.h"
#include "sim/user.h"
#include "support/fake_platform.h"

namespace {

using namespace std::chrono_literals;

// Starts a process that removes `folder` once this one has ended, however it ends (an
// interruption ends it at once, past every destructor). Called before any thread starts: the
// watcher is a fork of this process, waiting for the end of a pipe whose writing end only this
// process holds.
void removeWhenGone(const std::filesystem::path& folder) {
  int ends[2];
  if (::pipe(ends) != 0) {
    return;
  }
  const pid_t watcher = ::fork();
  if (watcher != 0) {
    ::close(ends[0]);  // this process keeps the writing end, open until it ends
    return;
  }
  ::close(ends[1]);
  // Not the user's Ctrl-C, nor the terminal's: the watcher outlives the program by a moment.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGTERM, SIG_IGN);
  const int none = ::open("/dev/null", O_RDWR);
  for (int fd : {0, 1, 2}) {
    ::dup2(none, fd);
  }
  char byte;
  while (::read(ends[0], &byte, 1) != 0) {
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zel;
  // As zelflash itself: an interruption kills avrdude and restores the terminal. The bundle's
  // temporary folder then stays behind.
  platform::handleInterruptions();
  sim::Bundle bundle;
  bool keep = false;
  sim::Scenario scenario;
  scenario.installedBuild = sim::installedBootloader(bundle.bootloaderImage());
  bool fast = false;
  // The flash and download speeds, set after --sim-fast's timing, whatever the order.
  std::optional<std::chrono::nanoseconds> eraseSector, writeSector, tftpBlock;
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--sim-fresh") {
      scenario.sketchRunning = false;
    } else if (a == "--sim-installed") {
      scenario.installedInFlash = true;
    } else if (a == "--sim-uboot") {
      scenario.start = sim::Start::ubootPrompt;
      scenario.userResetDelay = 3s;
    } else if (a == "--sim-silent") {
      scenario.start = sim::Start::silent;
      scenario.userResetDelay = 3s;
    } else if (a == "--sim-no-board-name") {
      scenario.boardNameSaved = false;
    } else if (a == "--sim-ping-dead") {
      scenario.pingAlive.clear();
    } else if (a == "--sim-wrong-size") {
      scenario.downloadSizeError = -1;
    } else if (a == "--sim-noise") {
      scenario.noise = std::string("\x00\xff\x1b[~\xfe", 6);
      scenario.noiseEveryLines = 20;
    } else if (a.starts_with("--sim-slow=")) {
      scenario.charDelay = std::chrono::microseconds(std::atoi(a.c_str() + 11));
    } else if (a.starts_with("--sim-erase=")) {
      eraseSector = std::chrono::milliseconds(std::atoi(a.c_str() + 12));
    } else if (a.starts_with("--sim-write=")) {
      writeSector = std::chrono::milliseconds(std::atoi(a.c_str() + 12));
    } else if (a.starts_with("--sim-tftp-block=")) {
      tftpBlock = std::chrono::microseconds(std::atoi(a.c_str() + 17));
    } else if (a.starts_with("--sim-vanish=")) {
      scenario.vanishOnReceived = a.substr(13);
    } else if (a == "--sim-protected") {
      for (auto* build : {&scenario.oldBuild, &scenario.installedBuild}) {
        build->protectedSectors = {0x9f000000, 0x9f010000, 0x9f020000, 0x9f030000};
      }
    } else if (a == "--sim-saveenv-fails") {
      scenario.oldBuild.saveenvFails = scenario.installedBuild.saveenvFails = true;
    } else if (a == "--sim-crc32-other") {
      scenario.oldBuild.crc32OtherForm = scenario.installedBuild.crc32OtherForm = true;
    } else if (a == "--sim-starting-kernel") {
      scenario.installedBuild.handOver = "Starting kernel ...";
    } else if (a == "--sim-fast") {
      fast = true;
    } else if (a == "--sim-keep") {
      keep = true;
    } else if (a.starts_with("--sim-")) {
      std::cerr << "zelflash-sim: unknown option " << a << "\n";
      return 2;
    } else {
      arguments.push_back(a);
    }
  }
  if (fast) {
    scenario.timing = sim::Timing::fast();
    // Room for the dialogue's own pauses before it types the stop word.
    scenario.oldBuild.bootdelay = 10;
    scenario.installedBuild.bootdelay = 10;
    if (scenario.userResetDelay) {
      scenario.userResetDelay = 300ms;
    }
  }
  scenario.timing.eraseSector = eraseSector.value_or(scenario.timing.eraseSector);
  scenario.timing.writeSector = writeSector.value_or(scenario.timing.writeSector);
  scenario.timing.tftpBlock = tftpBlock.value_or(scenario.timing.tftpBlock);

  if (!keep) {
    removeWhenGone(bundle.path());
  }
  std::uint16_t tftpPort = sim::freeLoopbackUdpPort();
  scenario.tftpPort = tftpPort;
  if (bundle.path().empty() || tftpPort == 0) {
    std::cerr << "zelflash-sim: cannot lay out the bundle directory\n";
    return 1;
  }

  {
    sim::Board board(scenario);
    test::FakeInterfaces interfaces;
    interfaces.entries = {
        {{"lo", true, true}, {test::address("127.0.0.1/8")}},
        {{"eth0", true, false}, {test::address("192.168.1.10/24")}},
    };
    auto processes = platform::makeProcesses();
    auto terminal = platform::makeTerminal();
    // The user reads the update's requests on the screen.
    sim::User user(board);
    sim::WatchedTerminal shown(*terminal, user);
    platform::Platform platform{
        .serial = board.serialPorts(),
        .processes = *processes,
        .interfaces = interfaces,
        .terminal = shown,
        .execDir = bundle.path(),
        // The notes for a later run stay with the bundle: each run of zelflash-sim has its own.
        .dataDir = bundle.path() / "data",
        .tftpListen = "127.0.0.1:" + std::to_string(tftpPort),
        // With --sim-fast, at the board's pace; otherwise every wait as the product's.
        .pace = fast ? platform::Pace(sim::kTestPace) : platform::Pace(),
    };
    const int status = driver::run(arguments, platform);
    if (keep) {
      // Out of the bundle's reach, which removes its own folder.
      const std::filesystem::path kept = bundle.path().string() + "-kept";
      std::error_code failed;
      std::filesystem::rename(bundle.path(), kept, failed);
      if (failed) {
        std::cerr << "zelflash-sim: the folder " << bundle.path().string()
                  << " cannot be kept: " << failed.message() << "\n";
      } else {
        std::cerr << "zelflash-sim: the folder stays: " << kept.string() << "\n";
      }
    }
    return status;
  }
}
