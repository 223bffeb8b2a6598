/*
 * Plays a Linux console as a script over the ConsoleLine: timed kernel lines, a wait for Enter,
 * then a loop of prompt, readLine() and a canned answer. Only a reboot command or an interrupted
 * wait leaves run(), and the Outcome tells the caller which. An interruption shows up as an empty
 * optional from readLine() or false from sleep(), and is passed up at once.
 */
#include "sim/linux_shell.h"

#include <vector>

#include <fmt/format.h>

namespace zel::sim {

std::string LinuxShell::stamp() const {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                  bootedAt_)
                .count();
  // 1234567 microseconds since run() began give "[    1.234567] "; the zero padding keeps 5
  // microseconds from reading as .5.
  return fmt::format("[{:5d}.{:06d}] ", us / 1000000, us % 1000000);
}

std::optional<std::string> LinuxShell::readLine() {
  std::string out;
  for (;;) {
    auto c = line_.get();
    if (!c) {
      return std::nullopt;
    }
    // The terminal maps CR to NL, as the console's line settings do.
    if (*c == '\r' || *c == '\n') {
      line_.put("\n");
      return out;
    }
    if (*c == 0x7f || *c == 0x08) {
      // With nothing typed there is no echo either, so erasing cannot eat into the prompt.
      if (!out.empty()) {
        out.pop_back();
        line_.put("\b \b");
      }
      continue;
    }
    if (*c == 0x03) {
      line_.put("^C\n");
      // Ctrl-C drops the typed text and returns an empty line, not nullopt: the shell loop just
      // prompts again, and the activation loop takes it as Enter.
      return std::string();
    }
    line_.put(std::string(1, *c));
    out += *c;
  }
}

LinuxShell::Outcome LinuxShell::run(bool booted) {
  bootedAt_ = std::chrono::steady_clock::now();
  if (!booted) {
    if (!line_.sleep(scenario_.timing.linuxBoot / 2)) {
      return Outcome::interrupted;
    }
    static const std::vector<std::string> kernel = {
        "Linux version 4.9.91 (builder@buildhost) (gcc version 5.5.0 (LEDE GCC 5.5.0 r6773)) #0 "
        "Tue Apr 17 21:20:00 2018",
        "bootconsole [early0] enabled",
        "CPU0 revision is: 00019374 (MIPS 24Kc)",
        "SoC: Atheros AR9330 rev 1",
        "Determined physical RAM map:",
        " memory: 04000000 @ 00000000 (usable)",
        "Kernel command line:  board=ZEL console=ttyATH0,115200 rootfstype=squashfs,jffs2",
        "m25p80 spi0.0: found w25q128, expected m25p80",
        "VFS: Mounted root (squashfs filesystem) readonly on device 31:2.",
        "Freeing unused kernel memory: 204K"};
    for (const auto& l : kernel) {
      line_.put(stamp() + l + "\n");
    }
    if (!line_.sleep(scenario_.timing.linuxBoot / 2)) {
      return Outcome::interrupted;
    }
    line_.put("\n\nPlease press Enter to activate this console.\n");
    // The console waits for Enter before it starts the shell.
    for (;;) {
      auto l = readLine();
      if (!l) {
        return Outcome::interrupted;
      }
      // Other text typed before activation is echoed and thrown away.
      if (l->empty()) {
        break;
      }
    }
    line_.put("\n\nBusyBox v1.27.2 () built-in shell (ash)\n\n");
  }
  for (;;) {
    line_.put(prompt());
    auto l = readLine();
    if (!l) {
      return Outcome::interrupted;
    }
    std::string command = *l;
    auto first = command.find_first_not_of(" \t");
    if (first == std::string::npos) {
      continue;
    }
    command = command.substr(first);
    auto space = command.find(' ');
    // Without a space, substr() gets npos and the whole command is the name.
    std::string name = command.substr(0, space);
    if (command == "reboot -f" || command == "reboot") {
      // A plain reboot first waits a quarter of the boot time, and an interruption there ends the
      // run without the restart line. With -f the line comes at once.
      if (command == "reboot" && !line_.sleep(scenario_.timing.linuxBoot / 4)) {
        return Outcome::interrupted;
      }
      line_.put(stamp() + "reboot: Restarting system\n");
      return Outcome::reboot;
    }
    if (name == "echo") {
      line_.put((space == std::string::npos ? "" : command.substr(space + 1)) + "\n");
    } else if (name == "uname") {
      line_.put("Linux\n");
    } else {
      line_.put("-ash: " + name + ": not found\n");
    }
  }
}

}  // namespace zel::sim
