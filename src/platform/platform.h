// Platform: everything an update reaches of the outside world, in one record.
//
// main() fills it with the real implementations; tests fill it with doubles (the simulated
// board's serial ports, interface lists, a scripted terminal). The record holds references: the
// caller owns the objects and keeps them alive for the run.
#pragma once

#include <filesystem>
#include <string>

#include "platform/advice.h"
#include "platform/firewall.h"
#include "platform/network.h"
#include "platform/pace.h"
#include "platform/process.h"
#include "platform/serial.h"
#include "platform/system.h"
#include "platform/terminal.h"

namespace zel::flashing {
struct FlashMap;
}

namespace zel::platform {

struct Platform {
  SerialPorts& serial;
  Processes& processes;
  NetworkInterfaces& interfaces;
  Terminal& terminal;
  // Asked whether the board's requests reach the file server; none to ask unless given one.
  Firewall& firewall = noFirewall();
  // Where "tftp/" and "avr/" lie.
  std::filesystem::path execDir;
  // Where zelflash keeps what must outlive a run (the note of a flash write that has not ended,
  // flashing/flash_note.h): its folder in the user's data folder; tests give their own. Empty:
  // nothing is kept.
  std::filesystem::path dataDir;
  // The system's temporary folder: the run's transcript goes there when dataDir cannot take it.
  // Empty (tests that keep no files): no transcript unless dataDir takes it.
  std::filesystem::path tempDir;
  // Where the firmware file server listens: ":69" for the product, "127.0.0.1:0" in tests.
  std::string tftpListen = ":69";
  // The clock of every wait of the update (platform/pace.h): the product's unless a test runs
  // the update faster.
  Pace pace;
  // Where the board keeps its bootloader, environment and system image (flashing/flash_map.h):
  // null for the product's board (flashing::kBoardFlash); tests give the map of another machine.
  const flashing::FlashMap* flashMap = nullptr;
  // What this build runs on (platform/system.h): the advice that differs follows it; a test may
  // give another system's.
  System system = kThisSystem;
};

}  // namespace zel::platform
