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
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/jthread.h"
#include "base/output.h"
#include "driver/file_checks.h"
#include "driver/run.h"
#include "expect/serial_session.h"
#include "fileserver/file_server.h"
#include "flashing/flash_settings.h"
#include "flashing/host.h"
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

// The file server's waits for a board whose transfers the test cuts off: 200 ms for an
// acknowledgement and a pause below 20 ms before a resend, so that a failed download costs little.
inline fileserver::Settings quickTransfers() {
  fileserver::Settings waits;
  waits.timeout = std::chrono::milliseconds(200);
  waits.maxPause = std::chrono::milliseconds(20);
  return waits;
}

// A board as the driver's flashing stage finds it: the real file server on a free loopback port,
// the board of `scenario` downloading from it, and the session on the board's console opened as
// the driver opens it (driver::sessionOptions), all at the tests' pace. For tests of the flashing
// attempts and of single attempts without the rest of an update; a test of what the driver makes
// of their outcome runs the whole driver (runOnBoard). Ends the session, then the board, then the
// server.
class SessionOnBoard {
 public:
  // Starts the server (its lines to `out` and `err`, its transfers' waits `waits`), the board and
  // the session; the first failure.
  static std::expected<std::unique_ptr<SessionOnBoard>, Error> start(
      const sim::Bundle& bundle, sim::Scenario scenario, Output& out, Output& err,
      const fileserver::Settings& waits = {}) {
    const platform::Pace pace(sim::kTestPace);
    auto images = flashing::imagesIn(bundle.path() / "tftp");
    if (!images) {
      return std::unexpected(images.error());
    }
    auto server = fileserver::serveTFTP("127.0.0.1:0", bundle.path() / "tftp", out, err, waits,
                                        pace(fileserver::kTrialRun), driver::heldFiles(*images));
    if (!server) {
      return std::unexpected(server.error());
    }
    std::unique_ptr<SessionOnBoard> on(new SessionOnBoard(std::move(*server), *images));
    scenario.tftpPort = on->server_->port();
    on->board_ = std::make_unique<sim::Board>(scenario);
    auto session =
        expect::serialSpawn(on->board_->serialPorts(), on->board_->portName(),
                            pace(driver::kSessionTimeout), driver::sessionOptions(pace, out));
    if (!session) {
      return std::unexpected(session.error());
    }
    on->session_ = std::move(*session);
    return on;
  }

  expect::Expecter& expecter() { return session_->expecter(); }
  sim::Board& board() { return *board_; }

  // The update's settings: -bl as `replaceBootloader`, the board name Zel, the host at
  // 192.168.1.10 and the board at `boardIp`, the bundle's images.
  flashing::FlashSettings settings(bool replaceBootloader = false,
                                   const std::string& boardIp = "192.168.1.24") const {
    return flashing::makeFlashSettings(replaceBootloader, "Zel", "192.168.1.10", boardIp, images_);
  }

  // The host at the tests' pace: progress lines to `out`, discovery on `interfaces`, and with
  // `hintsTo` the hints there, judged from the server's journal.
  flashing::Host host(Output& out, platform::NetworkInterfaces& interfaces,
                      Output* hintsTo = nullptr) const {
    flashing::Host host{out, interfaces, platform::Pace(sim::kTestPace)};
    if (hintsTo) {
      host.err = hintsTo;
      host.journal = &server_->journal();
    }
    return host;
  }

  // Ends the session and hands the board over as the run left it, for a later run on it.
  std::unique_ptr<sim::Board> leaveBoard() {
    session_.reset();
    return std::move(board_);
  }

 private:
  SessionOnBoard(std::unique_ptr<fileserver::FileServer> server, flashing::Images images)
      : server_(std::move(server)), images_(std::move(images)) {}

  std::unique_ptr<fileserver::FileServer> server_;
  flashing::Images images_;
  std::unique_ptr<sim::Board> board_;
  std::optional<expect::SerialSession> session_;  // last: it ends first
};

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
