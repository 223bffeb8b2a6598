// The serial ports of a computer with the QEMU board plugged in: the board's console
// pseudo-terminal listed as the board's USB port (7f5a:8c21), and its microcontroller's
// AVR109 bootloader (sim/avr109.h, 7f5a:0c21) for the real avrdude.
//
// The board's port opens as the real pseudo-terminal, raw. A 1200-baud open whose DTR is dropped is
// the touch: when it is closed the board's port vanishes, and about 600 ms later the bootloader's
// pseudo-terminal is listed (a real microcontroller takes as long to come up: without the gap the
// driver would take the board's own port for the bootloader's, and avrdude would type into
// Linux). When the bootloader leaves, its port goes and the board's comes back under its name.
//
// Thread-safe. The destructor joins the bootloader's start and ends the bootloader.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/jthread.h"
#include "base/mutex.h"
#include "platform/serial.h"
#include "sim/avr109.h"

namespace zel::qemu_board {

class BoardPorts final : public platform::SerialPorts {
 public:
  explicit BoardPorts(std::string console);
  ~BoardPorts() override;
  BoardPorts(const BoardPorts&) = delete;
  BoardPorts& operator=(const BoardPorts&) = delete;

  std::expected<std::vector<platform::PortInfo>, Error> detailedList() override;
  std::expected<std::vector<std::string>, Error> list() override;
  std::expected<std::unique_ptr<platform::SerialPort>, Error> open(const std::string& name,
                                                                   int baud) override;

  // Whether a programmer wrote the microcontroller's flash; why its bootloader did not start.
  bool programmed() const;
  std::string failure() const;

  // The touch's port was closed with DTR dropped.
  void touched();

 private:
  void bootloaderLeft(bool programmed);

  const std::string console_;
  mutable Mutex mu_;
  bool consoleListed_ GUARDED_BY(mu_) = true;
  std::string bootloaderPort_ GUARDED_BY(mu_);  // empty while none is listed
  bool programmed_ GUARDED_BY(mu_) = false;
  std::string failure_ GUARDED_BY(mu_);
  std::unique_ptr<sim::Avr109Bootloader> bootloader_;  // set by starter_ only, ended last
  JThread starter_;
};

}  // namespace zel::qemu_board
