#include "console/serial_monitor.h"

#include <array>
#include <chrono>
#include <string>
#include <thread>

#include "base/jthread.h"
#include "console/line_editor.h"

namespace zel::console {
namespace {

using namespace std::chrono_literals;

// How long one read of the copy task waits: the longest the console takes to end.
constexpr auto kReadSlice = 100ms;
// The pause after a failed read, so that a port whose device has gone is not read in a spin.
constexpr auto kRetryPause = 100ms;

// The terminal's key input as the line editor's key source.
class TerminalKeys final : public Reader {
 public:
  explicit TerminalKeys(platform::Terminal& terminal) : terminal_(terminal) {}
  std::expected<std::size_t, Error> read(std::span<char> buffer) override {
    return terminal_.readInput(buffer);
  }

 private:
  platform::Terminal& terminal_;
};

// The copy task: the board's output to the line editor, from construction to stop().
class BoardCopy {
 public:
  BoardCopy(platform::SerialPort& port, LineEditor& editor)
      : port_(port), editor_(editor), thread_([this](zel::StopToken stop) { run(stop); }) {}

  // Ends the task and waits for it.
  void stop() {
    thread_.request_stop();
    if (thread_.joinable()) {
      thread_.join();
    }
  }

 private:
  void run(const zel::StopToken& stop) {
    std::array<char, 1000> buffer;
    while (!stop.stop_requested()) {
      auto n = port_.readFor(buffer, kReadSlice);
      if (!n) {
        std::this_thread::sleep_for(kRetryPause);
        continue;
      }
      if (*n > 0) {
        editor_.print(std::string_view(buffer.data(), *n));
      }
    }
  }

  platform::SerialPort& port_;
  LineEditor& editor_;
  zel::JThread thread_;  // last: stops and joins before the members it uses go
};

}  // namespace

Result serialMonitor(platform::SerialPort& serport, platform::Terminal& terminal) {
  terminal.out().line("This is a serial terminal on your Zel; feel free to explore it");
  terminal.out().line("Exit by typing \"exit\"");
  auto rawMode = terminal.enterRawMode();
  if (!rawMode) {
    return {};
  }
  // Destroyed in reverse order on every way out: the copy task ends, then the mode is restored.
  std::unique_ptr<platform::RawMode> raw = std::move(*rawMode);
  TerminalKeys keys(terminal);
  LineEditor editor(keys, terminal.out(), [&terminal] { return terminal.size(); });
  BoardCopy copy(serport, editor);

  // Ends the task, moves the user's shell to a fresh row and restores the terminal.
  auto leave = [&] {
    copy.stop();
    editor.print("\n");
    raw.reset();
  };
  for (;;) {
    auto line = editor.readLine();
    if (!line || *line == "exit") {
      break;
    }
    if (auto sent = serport.write(*line + "\n"); !sent) {
      leave();
      return std::unexpected(sent.error());
    }
  }
  leave();
  return {};
}

}  // namespace zel::console
