// zelflash-sim: the real update driver on the simulated board.
//
// It lays out a bundle directory in a temporary folder (tftp/ with the two images, avr/ with
// avrdude, its configuration and the sketch), starts the real file server on a free loopback
// port, puts the simulated board behind the serial facility and a host adapter 192.168.1.10/24
// behind the interface list, and runs zelflash's driver with the remaining arguments. Its own
// options, all starting with --sim-, choose the board's scenario and the mode and are taken off
// first (sim/sim_options.h; zelflash-sim --sim-help lists them). The board may also run in a
// process of its own (sim/remote_board.h): --sim-board-serve runs it, --sim-board-at runs the
// update against it, --sim-board-state prints what it holds.
//
// The temporary folder is removed at the end; the exit status is the driver's.
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "driver/run.h"
#include "platform/interrupt.h"
#include "platform/platform.h"
#include "sim/board.h"
#include "sim/bundle.h"
#include "sim/remote_board.h"
#include "sim/scheduler.h"
#include "sim/sim_options.h"
#include "sim/user.h"
#include "support/fake_platform.h"

namespace {

using namespace std::chrono_literals;

}  // namespace

int main(int argc, char** argv) {
  using namespace zel;
  sim::Bundle bundle;
  auto options = sim::parseSimOptions(std::vector<std::string>(argv + 1, argv + argc),
                                      bundle.bootloaderImage());
  if (!options) {
    std::cerr << options.error() << "\n";
    return 2;
  }
  if (options->help) {
    std::cout << sim::simHelp();
    if (options->arguments.empty()) {
      return 0;
    }
    std::cout << "\nzelflash's own options follow.\n\n";
  }
  if (options->mode == sim::SimOptions::Mode::boardState) {
    auto state = sim::askBoard(options->socket, "state");
    if (!state) {
      std::cerr << "zelflash-sim: " << state.error() << "\n";
      return 1;
    }
    std::cout << *state;
    return 0;
  }
  sim::Scenario& scenario = options->scenario;
  std::uint16_t tftpPort = sim::freeLoopbackUdpPort();
  if (options->mode == sim::SimOptions::Mode::boardServe) {
    scenario.tftpPort = tftpPort;
    return sim::serveBoard(scenario, options->socket, bundle.systemImage());
  }
  // As zelflash itself: an interruption kills avrdude and restores the terminal. The bundle's
  // temporary folder then stays behind.
  platform::handleInterruptions();
  const bool remote = options->mode == sim::SimOptions::Mode::boardAt;
  if (remote) {
    // Where the board in the other process sends its downloads.
    auto port = sim::askBoard(options->socket, "tftp-port");
    tftpPort = port ? static_cast<std::uint16_t>(std::atoi(port->c_str())) : 0;
    if (!port) {
      std::cerr << "zelflash-sim: " << port.error() << "\n";
      return 1;
    }
  }
  scenario.tftpPort = tftpPort;
  if (bundle.path().empty() || tftpPort == 0) {
    std::cerr << "zelflash-sim: cannot lay out the bundle directory\n";
    return 1;
  }

  {
    std::optional<sim::Board> board;
    std::optional<sim::RemoteSerialPorts> remotePorts;
    sim::Scheduler userHand;  // the remote user's presses of the button
    std::optional<sim::User> user;
    if (remote) {
      remotePorts.emplace(options->socket);
      user.emplace([&] {
        if (options->userReset) {
          userHand.post(*options->userReset,
                        [socket = options->socket] { (void)sim::askBoard(socket, "press"); });
        }
      });
    } else {
      board.emplace(scenario);
      user.emplace(*board);
    }
    test::FakeInterfaces interfaces;
    interfaces.entries = {
        {{"lo", true, true}, {test::address("127.0.0.1/8")}},
        {{"eth0", true, false}, {test::address("192.168.1.10/24")}},
    };
    auto processes = platform::makeProcesses();
    auto terminal = platform::makeTerminal();
    // The user reads the update's requests on the screen; the remote one answers the address
    // question with Enter.
    sim::WatchedTerminal shown(*terminal, *user, remote);
    platform::Platform platform{
        .serial = remote ? static_cast<platform::SerialPorts&>(*remotePorts) : board->serialPorts(),
        .processes = *processes,
        .interfaces = interfaces,
        .terminal = shown,
        .execDir = bundle.path(),
        // The notes for a later run stay with the bundle (each run of zelflash-sim has its own),
        // or in the folder given.
        .dataDir = options->dataDir.empty() ? bundle.path() / "data" : options->dataDir,
        .tftpListen = "127.0.0.1:" + std::to_string(tftpPort),
        // With --sim-fast, at the board's pace; otherwise every wait as the product's.
        .pace = options->fast ? platform::Pace(sim::kTestPace) : platform::Pace(),
    };
    return driver::run(options->arguments, platform);
  }
}
