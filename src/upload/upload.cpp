#include "upload/upload.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/jthread.h"
#include "platform/paths.h"
#include "upload/reset.h"

namespace zel::upload {

namespace {

// The tool is made from its path without an extension; the line the user sees names the file
// that runs, which on Windows has one.
#ifdef _WIN32
constexpr std::string_view kShownExtension = ".exe";
#else
constexpr std::string_view kShownExtension = "";
#endif

void removeQuotes(std::string& text) {
  std::erase(text, '"');
}

// Reads `pipe` until it ends and throws every line away, so the tool never blocks on a full pipe.
void drain(Reader& pipe) {
  std::array<char, 4096> buffer;
  while (pipe.read(buffer)) {
  }
}

}  // namespace

Tooling toolingIn(const std::filesystem::path& execDir) {
  Tooling t;
  t.binDir = execDir / "avr";
  t.tool = t.binDir / "bin" / "avrdude";
  t.configuration = t.binDir.string() + "/etc/avrdude.conf";
  t.sketch = t.binDir / "ZelSerialTerminal.kst.hex";
  return t;
}

std::vector<std::string> programArguments(const Tooling& tooling, const std::string& port) {
  return {
      "-C" + tooling.configuration,
      "-v",
      "-patmega32u4",
      "-cavr109",
      "-P" + port,
      "-b57600",
      "-D",
      "-Uflash:w:" + tooling.sketch.string() + ":i",
  };
}

Result program(Output& out, platform::Processes& processes, std::string binary,
               std::vector<std::string>& args, std::chrono::milliseconds limit) {
  removeQuotes(binary);
  std::ranges::for_each(args, removeQuotes);

  auto command = processes.command(platform::pathFromUtf8(binary), args);
  auto stdoutPipe = command->stdoutPipe();
  if (!stdoutPipe) {
    return fail(wrap("Retrieve output", stdoutPipe.error()));
  }
  auto stderrPipe = command->stderrPipe();
  if (!stderrPipe) {
    return fail(wrap("Retrieve output", stderrPipe.error()));
  }

  out.line(
      fmt::format("Flashing with command:{}{} {}", binary, kShownExtension, fmt::join(args, " ")));
  if (auto started = command->start(); !started) {
    return fail(wrap("Executing command", started.error()));
  }
  Result ended;
  {
    // The pipes end when the tool exits or is killed; the copiers are joined here, before the
    // command (which owns the pipes) goes.
    zel::JThread stdoutCopy(drain, std::ref(**stdoutPipe));
    zel::JThread stderrCopy(drain, std::ref(**stderrPipe));
    ended = command->waitFor(limit);
  }
  if (!ended) {
    return fail(wrap("Executing command", ended.error()));
  }
  return {};
}

std::expected<std::string, Error> upload(Output& out, platform::SerialPorts& ports,
                                         platform::Processes& processes,
                                         const std::filesystem::path& execDir,
                                         const std::string& port, const platform::Pace& pace) {
  auto bootloaderPort = reset(out, ports, port, true, pace);
  if (!bootloaderPort) {
    return bootloaderPort;
  }
  pace.sleep(kBeforeProgramming);

  const Tooling tooling = toolingIn(execDir);
  std::vector<std::string> args = programArguments(tooling, *bootloaderPort);
  // Listed before the tool starts, when the bootloader's port is there for certain. A list taken
  // after the tool could come late on a busy machine, when the bootloader has left: its port gone
  // already, or the sketch's come, and the wait would see no change.
  auto listed = ports.list();
  const std::vector<std::string> beforeReset =
      listed ? std::move(*listed) : std::vector<std::string>{};
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(pace(kToolTimeLimit));
  if (auto programmed = program(out, processes, tooling.tool.string(), args, limit); !programmed) {
    return std::unexpected(programmed.error());
  }
  return waitReset(out, ports, beforeReset, *bootloaderPort, kSketchTimeout, pace,
                   Arrivals::sinceBeforeReset);
}

}  // namespace zel::upload
