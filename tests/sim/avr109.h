// The simulated board's microcontroller bootloader: an AVR109 ("butterfly") bootloader on a real
// pseudo-terminal, so that the real avrdude can program it.
//
// start() opens the pseudo-terminal and answers the programmer on its own thread. The bootloader
// leaves (and calls `onLeave` once, from its thread) when the programmer sends the exit command,
// or after `idle` with no byte received, as a real bootloader that nobody talks to starts the old
// sketch. The destructor stops the thread and closes the pseudo-terminal.
//
// `onLeave` runs on the bootloader's thread, which ends right after it: the handler must not
// destroy the bootloader itself (hand that to another thread). After leaving, the bootloader
// answers nothing more; its pseudo-terminal stays open until it is destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace zel::sim {

class Avr109Bootloader {
 public:
  virtual ~Avr109Bootloader() = default;

  // `programmed` is true when a programmer wrote flash before leaving.
  using LeaveHandler = std::function<void(bool programmed)>;
  // Told after each block the programmer has written into flash, on the bootloader's thread
  // (which must not be held long, nor the bootloader destroyed there).
  using BlockHandler = std::function<void()>;

  // `flash` is the current flash contents (32 KiB of the ATmega32U4's application section; 0xff
  // where erased); the bootloader keeps its own copy and writes into it.
  static std::expected<std::unique_ptr<Avr109Bootloader>, Error> start(
      std::vector<std::uint8_t> flash, std::chrono::milliseconds idle, LeaveHandler onLeave,
      BlockHandler onFlashBlock = {});

  // The path of the pseudo-terminal's slave side: the name of the bootloader's serial port.
  virtual const std::string& portName() const = 0;

  // The flash as it is now (safe to call from any thread).
  virtual std::vector<std::uint8_t> flash() const = 0;

  // The USB cable is pulled: the bootloader stops without leaving (`onLeave` is not called), a
  // programmer that has its port open sees the port hang up, and the port cannot be opened any
  // more. Until the bootloader is destroyed its name stays taken (where the system can lock a
  // pseudo-terminal, as Linux can), so that no other pseudo-terminal of this system, another
  // test's, gets it meanwhile. Not on the bootloader's own thread.
  virtual void pull() = 0;
};

}  // namespace zel::sim
