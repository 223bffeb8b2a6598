// The user's terminal: standard output and error, line input for the prompts, and raw key input
// for the interactive console.
//
// out() and err() may be written from any thread. readLine() and readInput() are called from one
// thread at a time and share one input buffer, so a prompt's answer and the console's keys come
// from the same stream in order. waitForKey() is for the end of the program, when nothing else
// reads the input.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/output.h"

namespace zel::platform {

// Restores the terminal mode that was saved when it was made.
class RawMode {
 public:
  virtual ~RawMode() = default;
};

struct TerminalSize {
  int columns = 80;
  int rows = 24;
};

class Terminal {
 public:
  virtual ~Terminal() = default;

  virtual Output& out() = 0;
  virtual Output& err() = 0;

  // The next line of standard input without its line end (a CR before the LF dropped too); an
  // endOfFile error at the end of input.
  [[nodiscard]] virtual std::expected<std::string, Error> readLine() = 0;

  // Puts standard input into raw mode: keys one at a time, no echo, no line editing, control
  // keys as characters. Fails when standard input is no terminal. The mode is restored when the
  // returned guard is destroyed.
  [[nodiscard]] virtual std::expected<std::unique_ptr<RawMode>, Error> enterRawMode() = 0;

  // Reads at least one byte of standard input (blocking); endOfFile at its end.
  [[nodiscard]] virtual std::expected<std::size_t, Error> readInput(std::span<char> buffer) = 0;

  // The terminal's size, when it can be read.
  virtual std::optional<TerminalSize> size() = 0;

  enum class Stream { out, err };
  // Whether standard output or error is a terminal (a console on Windows), where a status line
  // may be drawn. A terminal that cannot tell says false.
  virtual bool isTerminal(Stream) const { return false; }

  // True when the terminal is a console window made for this program alone, as when the user
  // started it with a double-click: the window closes when the program ends, and the last lines
  // with it. Never for a window the program shares with a shell, nor when standard input or
  // output is not that window. A terminal that cannot tell says false.
  virtual bool closesAtExit() const { return false; }

  // Waits until the user presses a key; returns at once at the end of input or when reading
  // fails. Keys typed before the call may be dropped. This one reads one byte, in raw mode where
  // standard input is a terminal, so that a key without Enter ends the wait.
  virtual void waitForKey() {
    auto raw = enterRawMode();
    char key;
    (void)readInput(std::span(&key, 1));
  }
};

// The process's own standard input, output and error.
std::unique_ptr<Terminal> makeTerminal();

}  // namespace zel::platform
