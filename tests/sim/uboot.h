// The simulated bootloader: U-Boot as the board runs it, talking over the console line.
//
// run() is one life of the bootloader from power-on: the banner, the environment read from its
// flash sector (the default one, with U-Boot's warning, when the sector's CRC does not match),
// the autoboot countdown in the build's form, then the command prompt. It returns when the
// bootloader hands over to Linux, resets, or the line is interrupted (the reset button or power
// off). Commands answer with U-Boot's own texts: each typed character is echoed, an entered line
// and every printed one end in CR LF, and an empty line repeats the last command when that
// command is one U-Boot repeats. Each error is U-Boot's own line, printed as the command fails.
//
// Runs on the system-on-chip's thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/console_line.h"
#include "sim/memory.h"
#include "sim/scenario.h"

namespace zel::sim {

// What the bootloader is doing, for a look from outside (Board::activity): the work under way
// and the empty lines taken as "repeat the last command". Written by the chip's thread, read from
// any.
struct UbootActivity {
  enum class Busy { none, erase, copy, download, ping };
  std::atomic<Busy> busy{Busy::none};
  std::atomic<int> repeats{0};
};

class UBoot {
 public:
  enum class Outcome { bootLinux, reset, interrupted };

  UBoot(ConsoleLine& line, Memory& memory, const Scenario& scenario,
        UbootActivity* activity = nullptr)
      : line_(line), memory_(memory), scenario_(scenario), activity_(activity) {}

  // `atPrompt`: start at the prompt, the countdown already stopped, without a banner.
  Outcome run(const BootloaderBuild& build, bool atPrompt = false);

 private:
  // Command results as U-Boot's: 0 success, 1 failure; `repeatable` says whether an empty line
  // runs it again.
  struct Ran {
    int rc = 0;
    bool repeatable = false;
  };

  void loadEnvironment(bool quiet);
  bool autobootStopped();
  // A line from the console with echo and editing; -1 for Ctrl-C, else its length.
  int readLine(std::string& out);
  Ran runLine(const std::string& text);
  Ran runCommand(const std::vector<std::string>& argv);
  std::string expand(const std::string& text) const;

  Ran printenv(const std::vector<std::string>& argv);
  Ran setenv(const std::vector<std::string>& argv);
  Ran saveenv();
  Ran ping(const std::vector<std::string>& argv);
  Ran tftp(const std::vector<std::string>& argv);
  Ran erase(const std::vector<std::string>& argv);
  Ran copy(const std::vector<std::string>& argv);
  Ran crc32(const std::vector<std::string>& argv);
  Ran cmp(const std::vector<std::string>& argv);
  Ran bootm(const std::vector<std::string>& argv);
  Ran help();

  // Whether the build protects the flash sector of this index.
  bool isProtected(std::uint32_t sector) const;
  // The first word of the flash sector that holds `address`, as a time-out report gives it.
  std::uint32_t firstWord(std::uint32_t address) const;
  std::string env(const std::string& name) const;
  bool networkReady();
  // Waits `d` as U-Boot's network loop does, reading the console all the while: every byte that
  // comes is dropped, and a Ctrl-C ends the wait.
  enum class Waited { elapsed, ctrlC, interrupted };
  Waited networkWait(std::chrono::nanoseconds d);
  // The flash driver's look at the console between pieces of its work: it takes one byte, and a
  // Ctrl-C stops the work (never, on a build whose driver polls nothing).
  bool flashWorkAborted();

  // Marks the work under way until the object goes.
  class BusyWith {
   public:
    BusyWith(UbootActivity* activity, UbootActivity::Busy busy) : activity_(activity) {
      if (activity_) {
        activity_->busy = busy;
      }
    }
    ~BusyWith() {
      if (activity_) {
        activity_->busy = UbootActivity::Busy::none;
      }
    }
    BusyWith(const BusyWith&) = delete;
    BusyWith& operator=(const BusyWith&) = delete;

   private:
    UbootActivity* activity_;
  };

  ConsoleLine& line_;
  Memory& memory_;
  const Scenario& scenario_;
  UbootActivity* activity_;
  const BootloaderBuild* build_ = nullptr;
  std::map<std::string, std::string> env_;
  std::optional<Outcome> leave_;  // set by reset and by a successful boot
  int flashWrites_ = 0;           // cp.b into flash since the board was made
  int erases_ = 0;                // erase commands since the board was made
  int cutDownloads_ = 0;          // downloads cut by the scenario's dead link
};

}  // namespace zel::sim
