// The simulated board's Linux, from the kernel's first line to its shell on the serial console.
//
// run() boots (the kernel's lines, then the console's "Please press Enter to activate this
// console."), or starts at an activated shell. The shell echoes what it is sent, ends lines in
// CR LF, answers a line with its prompt "root@HOST:~# ", and on "reboot -f" restarts the chip at
// once (the kernel's restart line; run() returns and the bootloader comes up). Runs on the
// system-on-chip's thread only.
#pragma once

#include <chrono>
#include <string>

#include "sim/console_line.h"
#include "sim/scenario.h"

namespace zel::sim {

class LinuxShell {
 public:
  enum class Outcome { reboot, interrupted };

  LinuxShell(ConsoleLine& line, const Scenario& scenario) : line_(line), scenario_(scenario) {}

  // `booted`: start at the activated shell, without the boot.
  Outcome run(bool booted);

 private:
  // The kernel's "[    1.234567] " stamp for now.
  std::string stamp() const;
  // One line typed at the console, echoed; nothing when interrupted.
  std::optional<std::string> readLine();
  std::string prompt() const { return "root@" + scenario_.hostname + ":~# "; }

  ConsoleLine& line_;
  const Scenario& scenario_;
  std::chrono::steady_clock::time_point bootedAt_;
};

}  // namespace zel::sim
