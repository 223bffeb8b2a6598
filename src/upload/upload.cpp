#include "upload/upload.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <span>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <glog/logging.h>

#include "base/jthread.h"
#include "base/mutex.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "upload/reset.h"

namespace zel::upload {

namespace {

void removeQuotes(std::string& text) {
  std::erase(text, '"');
}

// What the tool printed on both its outputs. Every line goes to the log as it comes; the last
// kToolLinesShown are kept for the failure's message, so that the tool's own words ("can't open
// config file", "programmer is not responding") reach the user. The two copier threads add to it
// at once; the caller reads it once they are joined.
class ToolOutput {
 public:
  explicit ToolOutput(const ToolLines& lines) : lines_(lines) {}

  void add(std::string_view stream, std::string_view line) {
    LOG(INFO) << "avrdude " << stream << ": " << line;
    if (lines_) {
      lines_(stream, line);
    }
    MutexLock lock(mu_);
    last_.emplace_back(line);
    if (last_.size() > kToolLinesShown) {
      last_.pop_front();
    }
  }
  std::deque<std::string> lastLines() const {
    MutexLock lock(mu_);
    return last_;
  }

 private:
  const ToolLines& lines_;  // the caller's; called from both copier threads
  mutable Mutex mu_;
  std::deque<std::string> last_ GUARDED_BY(mu_);
};

// A line longer than this is taken in pieces: the tool's output is read as it comes, and a
// stream without line breaks must not grow without end.
constexpr std::size_t kLongestLine = 1000;

// Reads `pipe` until it ends and hands each non-empty line to `output`. A line ends at a line
// feed or at a carriage return (a progress bar redraws its line after one).
void copyLines(Reader& pipe, std::string_view stream, ToolOutput& output) {
  std::array<char, 4096> buffer;
  std::string line;
  auto end = [&] {
    if (!line.empty()) {
      output.add(stream, line);
      line.clear();
    }
  };
  while (auto n = pipe.read(buffer)) {
    for (char c : std::span(buffer.data(), *n)) {
      if (c == '\n' || c == '\r') {
        end();
        continue;
      }
      line += c;
      if (line.size() >= kLongestLine) {
        end();
      }
    }
  }
  end();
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
               std::vector<std::string>& args, std::chrono::milliseconds limit,
               const ToolLines& lines) {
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

  // The tool is made from its path without an extension; the line the user sees names the file
  // that runs, which on Windows has one.
  out.line(fmt::format("Flashing with command:{}{} {}", binary, platform::kThisSystem.programSuffix,
                       fmt::join(args, " ")));
  if (auto started = command->start(); !started) {
    return fail(wrap("Executing command", started.error()));
  }
  Result ended;
  ToolOutput printed(lines);
  {
    // The pipes end when the tool exits or is killed; the copiers are joined here, before the
    // command (which owns the pipes) goes.
    zel::JThread stdoutCopy(copyLines, std::ref(**stdoutPipe), "stdout", std::ref(printed));
    zel::JThread stderrCopy(copyLines, std::ref(**stderrPipe), "stderr", std::ref(printed));
    ended = command->waitFor(limit);
  }
  if (!ended) {
    std::string text = wrap("Executing command", ended.error()).text();
    for (const std::string& line : printed.lastLines()) {
      text += "\n" + line;
    }
    return fail(std::move(text));
  }
  return {};
}

std::expected<std::string, Error> upload(Output& out, platform::SerialPorts& ports,
                                         platform::Processes& processes,
                                         const std::filesystem::path& execDir,
                                         const std::string& port, const platform::Pace& pace,
                                         const ToolLines& lines) {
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
  if (auto programmed = program(out, processes, tooling.tool.string(), args, limit, lines);
      !programmed) {
    return std::unexpected(programmed.error());
  }
  return waitReset(out, ports, beforeReset, *bootloaderPort, kSketchTimeout, pace,
                   Arrivals::sinceBeforeReset);
}

}  // namespace zel::upload
