// ScriptedTerminal: the user's terminal as a test scripts it: the answers to the prompts, the
// keys typed in raw mode, and standard output and error kept (support/capture.h).
//
// - Answers: readLine() gives the lines of the input text, in order, then the end of input; or,
//   with enterAfterAnswers, an empty line (Enter) at every later prompt.
// - Keys: with a keyboard, raw mode can be entered (raw(), restores()), and readInput() gives the
//   keys typed with type(), a step at a time, waiting for the next until endKeys(). A step's
//   `before` runs on the reading thread just before its keys are read, so the order of keys and
//   of what the board prints can be fixed. Without a keyboard raw mode cannot be entered and
//   readInput() gives what was typed, then the end of input.
// - The rest says what a test sets: whether the streams are terminals, the size, whether the
//   window closes at exit; waitForKey() returns at once and keeps what had been written by then.
//
// Thread-safe. Set the plain fields before the run.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "platform/terminal.h"
#include "support/capture.h"

namespace zel::test {

class ScriptedTerminal final : public platform::Terminal {
 public:
  // Keys typed at once, after `before` has run.
  struct Keys {
    std::string keys;
    std::function<void()> before = {};
  };

  // `input`: the answers, a line each.
  explicit ScriptedTerminal(std::string input = "") : input_(std::move(input)) {}
  // A keyboard that types `keys`, then ends.
  explicit ScriptedTerminal(std::vector<Keys> keys);

  bool keyboard = false;
  bool enterAfterAnswers = false;
  bool windowClosesAtExit = false;
  bool outIsTerminal = false;
  bool errIsTerminal = false;
  std::optional<platform::TerminalSize> terminalSize;

  Capture screen;  // standard output
  Capture errors;  // standard error

  // More answers, after those not yet given.
  void answer(const std::vector<std::string>& answers);
  // A step of keys, after those not yet read.
  void type(std::string keys, std::function<void()> before = {});
  // No keys after those typed.
  void endKeys();

  // Whether raw mode is on, and how often it was left.
  bool raw() const;
  int restores() const;
  // Standard output and error as they were at each waitForKey(), in order.
  struct KeyWait {
    std::string out;
    std::string err;
  };
  std::vector<KeyWait> keyWaits() const;

  Output& out() override { return screen.output(); }
  Output& err() override { return errors.output(); }
  std::expected<std::string, Error> readLine() override;
  std::expected<std::unique_ptr<platform::RawMode>, Error> enterRawMode() override;
  std::expected<std::size_t, Error> readInput(std::span<char> buffer) override;
  std::optional<platform::TerminalSize> size() override { return terminalSize; }
  bool isTerminal(Stream stream) const override {
    return stream == Stream::out ? outIsTerminal : errIsTerminal;
  }
  bool closesAtExit() const override { return windowClosesAtExit; }
  void waitForKey() override;

 private:
  class Guard;

  mutable Mutex mu_;
  std::condition_variable_any typed_;
  std::string input_ GUARDED_BY(mu_);
  std::size_t pos_ GUARDED_BY(mu_) = 0;
  std::deque<Keys> keys_ GUARDED_BY(mu_);
  bool keysEnded_ GUARDED_BY(mu_) = false;
  bool raw_ GUARDED_BY(mu_) = false;
  int restores_ GUARDED_BY(mu_) = 0;
  std::vector<KeyWait> keyWaits_ GUARDED_BY(mu_);
};

// Steps of keys, one for each chunk, with nothing done before them.
std::vector<ScriptedTerminal::Keys> typed(std::initializer_list<const char*> chunks);

}  // namespace zel::test
