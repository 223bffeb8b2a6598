// The simulated Zel board: a microcontroller on USB that relays the serial console of a
// system-on-chip running U-Boot and Linux.
//
// What a test or zelflash-sim sees of it:
//  - serialPorts(): the platform's SerialPorts as this board and the test's other ports make
//    it. The board's port is a USB port with the scenario's ids and serial number. Opening it
//    at any speed gives an in-memory SerialPort relayed to the chip's console (while the
//    serial-terminal sketch runs; a board fresh from the box relays nothing until a sketch has
//    been programmed). One open at a time: a second open is "Serial port busy".
//  - the 1200-baud touch: a port opened at 1200 baud whose DTR is dropped restarts the
//    microcontroller into its AVR109 bootloader when it is closed. The board's port vanishes,
//    the bootloader's port (a real pseudo-terminal, opened by avrdude itself, never through
//    serialPorts()) appears shortly after, and when the bootloader leaves, its port goes and the
//    sketch's port comes back under a new name. When the bootloader cannot be started (see
//    sim/avr109.h), the touch has no effect, as on a board whose sketch ignores it.
//  - state read back: the flash image, the saved environment, which bootloader is installed,
//    everything the console received.
//  - faults and scenario (sim/scenario.h), and by hand: unplug(), plugIn(), pressReset(). The
//    harness that shows the update's output tells the board when it asks for the reset button
//    (sim/user.h), so that the scenario's user can press it then.
//
// Lifetime: ports opened through serialPorts() must be closed and destroyed before the board.
// Every method is thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/jthread.h"
#include "platform/serial.h"
#include "sim/avr109.h"
#include "sim/console_line.h"
#include "sim/memory.h"
#include "sim/scenario.h"
#include "sim/scheduler.h"
#include "sim/uboot.h"

namespace zel::sim {

class Board {
 public:
  explicit Board(Scenario scenario = {});
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  platform::SerialPorts& serialPorts();

  // Another port in the list, after the ones already there; opening it gives a silent port.
  void addPort(platform::PortInfo info);
  // Any port vanishes from the list; an open one fails its reads and writes.
  void removePort(const std::string& name);

  // The name of the board's sketch port now, empty while it is gone.
  std::string portName() const;
  // The board's USB port vanishes (the cable pulled) and comes back under a new name, by itself
  // after `back` when given. Pulled while the microcontroller runs its bootloader, the
  // bootloader goes too (its pseudo-terminal closes under the programmer), and the
  // microcontroller starts its sketch when plugged in.
  void unplug(std::optional<std::chrono::nanoseconds> back = std::nullopt);
  void plugIn();
  // The system-on-chip's reset button.
  void pressReset();
  // The update has asked the user to press the reset button: the scenario's user presses it
  // after their delay (none without one).
  void resetRequested();

  enum class BootloaderKind { old, installed, none };
  BootloaderKind bootloaderKind() const;
  std::vector<std::uint8_t> flash() const { return memory_.flash(); }
  std::vector<std::uint8_t> memory(std::uint32_t address, std::uint32_t length) const {
    return memory_.read(address, length);
  }
  // The environment saved in flash, when its sector holds a valid one.
  std::optional<std::map<std::string, std::string>> savedEnvironment() const;
  // Everything the console has received, in order.
  std::string received() const { return line_.received(); }
  // What passed the relay, in order: each piece the console received from the host, and each
  // piece of the console's output (and of the scenario's noise) that reached the host.
  struct Passed {
    bool fromHost;
    std::string bytes;
  };
  std::vector<Passed> exchange() const;
  // How many of the scenario's faults have struck so far.
  std::size_t faultsStruck() const;
  bool sketchRunning() const;
  // The microcontroller's application flash, as the last programmer left it.
  std::vector<std::uint8_t> sketchFlash() const;
  // Why the last touch had no effect, when it had none.
  std::string touchFailure() const;

  // What the bootloader is doing now, and how many empty lines it took as "repeat the last
  // command" since the board was made.
  UbootActivity::Busy busy() const { return activity_.busy; }
  int repeats() const { return activity_.repeats; }
  // Whether the board was ever reset (by a command, the button or a fault) while its bootloader
  // region held no whole bootloader: a board that only a programmer on its flash chip brings
  // back.
  bool bricked() const { return bricked_; }

  void setCharDelay(std::chrono::nanoseconds delay) { line_.setCharDelay(delay); }
  const Scenario& scenario() const { return scenario_; }

 private:
  class Ports;
  class Port;
  struct Channel;
  enum class PortKind { sketch, avrBootloader, other };
  struct PortEntry {
    platform::PortInfo info;
    PortKind kind;
  };

  // Called by the open ports.
  void fromHost(const std::shared_ptr<Channel>& channel, std::string_view bytes);
  void closed(const std::shared_ptr<Channel>& channel);
  // The console's output, towards the host.
  void toHost(std::string_view bytes);

  std::string nextSketchName();
  void addSketchPortLocked();
  void removeSketchPortLocked();
  void removeEntryLocked(const std::string& name);
  // Strikes the scenario's faults of `on` whose text `seen` holds from `from` on (less the
  // text's length, so that a text across two pieces counts); mu_ held. True when one pulled the
  // cable.
  bool strikeLocked(Fault::On on, std::string_view seen = {}, std::size_t from = 0);
  void pullCableLocked(std::optional<std::chrono::nanoseconds> back);
  // On the microcontroller's bootloader's thread, after each block written into its flash.
  void flashBlockWritten();
  void enterAvrBootloader();
  void avrBootloaderLeft(std::uint64_t generation, bool programmed);
  const BootloaderBuild* installedBuild() const;
  void socMain();

  const Scenario scenario_;
  Memory memory_;
  ConsoleLine line_;
  std::unique_ptr<Ports> ports_;

  mutable std::mutex mu_;  // guards everything below, up to the threads
  std::vector<PortEntry> entries_;
  std::vector<std::pair<std::string, std::weak_ptr<Channel>>> open_;
  std::shared_ptr<Channel> console_;  // the open channel of the sketch port
  bool sketchRunning_;
  int nextPortNumber_ = 0;
  std::vector<std::uint8_t> sketchFlash_;
  std::unique_ptr<Avr109Bootloader> avr_;
  // Bootloaders whose cable was pulled, kept so that their port names stay taken.
  std::vector<std::unique_ptr<Avr109Bootloader>> pulled_;
  std::uint64_t avrGeneration_ = 0;
  std::string touchFailure_;
  bool vanished_ = false;     // the scenario's vanishing has happened
  bool silenced_ = false;     // the scenario's hung relay has happened
  bool hung_ = false;         // a fault's hung relay, until the microcontroller restarts
  std::vector<bool> struck_;  // per fault of the scenario
  std::string printed_;       // everything the console printed
  std::vector<Passed> exchange_;

  UbootActivity activity_;
  std::atomic<bool> bricked_{false};

  Scheduler scheduler_;
  zel::JThread soc_;  // last: the chip stops before anything it uses goes
};

}  // namespace zel::sim
