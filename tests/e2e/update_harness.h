// A whole update in process: the real driver on the simulated board.
//
// The bundle directory beside the "program" holds tftp/ with two made-up images and avr/ with
// the system's avrdude, its configuration and a sketch. The board is a sim::Board behind the
// serial facility; the host's interfaces are doubles; the file server is the real one on a free
// loopback port, where the board's downloads go. The scenario's user reads the screen and
// presses the reset button when asked to (sim/user.h). The update runs at the tests' pace
// (sim::kTestPace), as the board does: every wait of it a tenth as long as the product's.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/jthread.h"
#include "base/output.h"
#include "driver/run.h"
#include "flashing/context.h"
#include "platform/platform.h"
#include "sim/board.h"
#include "sim/bundle.h"
#include "sim/images.h"
#include "sim/user.h"
#include "support/fake_platform.h"
#include "support/lines.h"
#include "support/scripted_terminal.h"

namespace zel::e2e {

namespace fs = std::filesystem;

inline void writeFile(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Whether `lines` holds `wanted` in this order, other lines between them allowed.
inline bool inOrder(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
  std::size_t next = 0;
  for (const auto& line : lines) {
    if (next < wanted.size() && line == wanted[next]) {
      ++next;
    }
  }
  return next == wanted.size();
}

// The line of a wait written as `productTime` that ran out, at the tests' pace: the product's
// words, with the time the wait lasted here.
inline std::string timedOutLine(std::chrono::seconds productTime) {
  return Error::timeout(platform::Pace(sim::kTestPace)(productTime)).text();
}

// A board as tests usually want it: quick, with the installed bootloader ready to come up from
// the bootloader image, answering pings from 192.168.1.10.
inline sim::Scenario quickScenario(const sim::Bundle& bundle) {
  sim::Scenario s;
  s.installedBuild = sim::installedBootloader(bundle.bootloaderImage());
  s.timing = sim::Timing::fast();
  // Room for the dialogue's pauses and the engine's 100 ms before each step.
  s.oldBuild.bootdelay = 30;
  s.installedBuild.bootdelay = 30;
  s.pingAlive = {"192.168.1.10"};
  return s;
}

// Runs the driver with `arguments` on `board` at the tests' pace: the bundle's directory beside
// the program, the host's `interfaces`, the user at `terminal`, the file server on the board's
// TFTP port, the data folder in the bundle's folder (so that a later run on the same bundle finds
// the notes of this one). The board's user reads the screen and presses the reset button when
// asked to.
// `during`, when given, runs beside the driver on its own thread and is asked to stop when the
// driver has returned.
inline int runOnBoard(sim::Board& board, const sim::Bundle& bundle,
                      platform::NetworkInterfaces& interfaces, platform::Terminal& terminal,
                      const std::vector<std::string>& arguments,
                      const std::function<void(sim::Board&, zel::StopToken)>& during) {
  auto processes = platform::makeProcesses();
  sim::User user(board);
  sim::WatchedTerminal shown(terminal, user);
  platform::Platform platform{
      .serial = board.serialPorts(),
      .processes = *processes,
      .interfaces = interfaces,
      .terminal = shown,
      .execDir = bundle.path(),
      .dataDir = bundle.path() / "data",
      .tftpListen = "127.0.0.1:" + std::to_string(board.scenario().tftpPort),
      .pace = platform::Pace(sim::kTestPace),
  };
  zel::JThread helper;
  if (during) {
    helper = zel::JThread([&](zel::StopToken stop) { during(board, stop); });
  }
  return driver::run(arguments, platform);
}

// One whole update. Set `scenario` and `interfaces` first; run() makes the board, runs the
// driver and keeps the board for reading back.
class Update {
 public:
  Update() : scenario(quickScenario(bundle)) {
    terminal.enterAfterAnswers = true;  // the shown addresses accepted
    interfaces.entries = {
        {{"lo", true, true}, {test::address("127.0.0.1/8")}},
        {{"eth0", true, false}, {test::address("192.168.1.10/24")}},
    };
  }

  // Runs the driver with `arguments`; `during`, when given, runs beside it on its own thread
  // and is asked to stop when the driver has returned.
  int run(const std::vector<std::string>& arguments,
          std::function<void(sim::Board&, zel::StopToken)> during = {}) {
    scenario.tftpPort = sim::freeLoopbackUdpPort();
    board = std::make_unique<sim::Board>(scenario);
    flashBefore = board->flash();
    sketchBefore = board->sketchFlash();
    return drive(arguments, std::move(during));
  }

  // Runs the driver again on the board of the last run as that run left it (its flash, its
  // memory, where its software stands), with the file server on the same port. What it prints
  // goes on after the last run's output.
  int runAgain(const std::vector<std::string>& arguments) { return drive(arguments, {}); }

  std::vector<std::uint8_t> flashAt(std::uint32_t address, std::size_t length) const {
    return board->memory(address, static_cast<std::uint32_t>(length));
  }
  std::vector<std::uint8_t> flashBeforeAt(std::uint32_t address, std::size_t length) const {
    const std::size_t offset = address - 0x9f000000u;
    return {flashBefore.begin() + static_cast<std::ptrdiff_t>(offset),
            flashBefore.begin() + static_cast<std::ptrdiff_t>(offset + length)};
  }

  sim::Bundle bundle;  // before the scenario, which is made from its images
  sim::Scenario scenario;
  test::FakeInterfaces interfaces;
  test::ScriptedTerminal terminal;
  std::unique_ptr<sim::Board> board;
  std::vector<std::uint8_t> flashBefore;
  std::vector<std::uint8_t> sketchBefore;  // the microcontroller's, before the last run()

 private:
  int drive(const std::vector<std::string>& arguments,
            const std::function<void(sim::Board&, zel::StopToken)>& during) {
    return runOnBoard(*board, bundle, interfaces, terminal, arguments, during);
  }
};

}  // namespace zel::e2e
