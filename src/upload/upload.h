// Sketch programming: the serial-terminal sketch is written into the board's microcontroller by
// the programmer tool avrdude, both lying beside the program, while the microcontroller runs its
// bootloader.
//
// upload() is the whole step of an update: reset into the bootloader, run the tool on the
// bootloader's port, wait for the sketch's port. program() runs the tool. Both run on the
// caller's thread; program() reads the tool's two output pipes on two threads of its own, which
// it joins before it returns: every line goes to the log, and the last ones into the failure's
// text when the tool fails.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/output.h"
#include "platform/pace.h"
#include "platform/process.h"
#include "platform/serial.h"

namespace zel::upload {

// What lies beside the program under `execDir` for the programming.
struct Tooling {
  std::filesystem::path binDir;  // execDir / "avr"
  std::filesystem::path tool;    // binDir / "bin" / "avrdude", without an extension
  std::string configuration;     // binDir + "/etc/avrdude.conf", a forward slash on every system
  std::filesystem::path sketch;  // binDir / "ZelSerialTerminal.kst.hex"
};
[[nodiscard]] Tooling toolingIn(const std::filesystem::path& execDir);

// The tool's eight arguments for programming the sketch through the bootloader on `port`.
[[nodiscard]] std::vector<std::string> programArguments(const Tooling& tooling,
                                                        const std::string& port);

// How long the tool may run. A programming of the sketch takes seconds; a tool that hangs (a
// bootloader that stopped answering in the middle) would otherwise hang the update for ever, so
// after this it is killed and the step fails. The microcontroller's bootloader is not touched by
// the tool, so a later update can program the sketch again.
inline constexpr std::chrono::milliseconds kToolTimeLimit = std::chrono::minutes(3);
// The pause between the reset into the bootloader and the tool's start, and how long the sketch's
// port may take to come after the tool, at the product's pace.
inline constexpr std::chrono::seconds kBeforeProgramming{1};
inline constexpr std::chrono::seconds kSketchTimeout{5};

// Told each line of the tool's output as it comes, with the stream's name ("stdout", "stderr"),
// on the copier thread of that stream; may be empty. The run's transcript keeps them all.
using ToolLines = std::function<void(std::string_view stream, std::string_view line)>;

// How many of the tool's last lines of output a failure's text shows.
inline constexpr std::size_t kToolLinesShown = 10;

// Runs `binary` with `args` (the double quotes removed from each, `args` in place), its input the
// null device, for at most `limit`; its outputs are read as they come, each line logged (info)
// and handed to `lines`.
// Prints the "Flashing with command:" line before the start. Failures: "Retrieve output: ...",
// "Executing command: ..." (also "Executing command: did not end within 180 s, killed"); when
// the tool ran and failed, its last kToolLinesShown non-empty lines of output follow that text,
// one a line.
[[nodiscard]] Result program(Output& out, platform::Processes& processes, std::string binary,
                             std::vector<std::string>& args,
                             std::chrono::milliseconds limit = kToolTimeLimit,
                             const ToolLines& lines = {});

// Stage 6 of an update: reset(port, wait), a pause of 1 s, program() on the bootloader's port
// within kToolTimeLimit, then the wait of up to 5 s for the sketch's port against the list taken
// before the tool, every wait at `pace`. Returns the name under which the board answers from now
// on (the bootloader's when no change is seen), or the first failure unchanged. The tool's lines
// go to `lines`.
[[nodiscard]] std::expected<std::string, Error> upload(Output& out, platform::SerialPorts& ports,
                                                       platform::Processes& processes,
                                                       const std::filesystem::path& execDir,
                                                       const std::string& port,
                                                       const platform::Pace& pace,
                                                       const ToolLines& lines = {});

}  // namespace zel::upload
