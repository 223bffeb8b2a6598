/*
 * Answers and keys are two separate queues: readLine() moves a position through one string, while
 * readInput() uses up a deque of steps from the front. A single mutex guards both, along with the
 * raw mode state and the recorded waits. type() and endKeys() wake a reader that waits for keys.
 */
#include "support/scripted_terminal.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace zel::test {

class ScriptedTerminal::Guard final : public platform::RawMode {
 public:
  explicit Guard(ScriptedTerminal& terminal) : terminal_(terminal) {}
  // Leaving raw mode is tied to the guard's lifetime, so the terminal must outlive the guard.
  ~Guard() override {
    MutexLock lock(terminal_.mu_);
    terminal_.raw_ = false;
    ++terminal_.restores_;
  }

 private:
  ScriptedTerminal& terminal_;
};

ScriptedTerminal::ScriptedTerminal(std::vector<Keys> keys) : keyboard(true) {
  for (auto& k : keys) {
    type(std::move(k.keys), std::move(k.before));
  }
  // Without this, a read after the last step would wait forever.
  endKeys();
}

void ScriptedTerminal::answer(const std::vector<std::string>& answers) {
  MutexLock lock(mu_);
  for (const auto& a : answers) {
    input_ += a + "\n";
  }
}

void ScriptedTerminal::type(std::string keys, std::function<void()> before) {
  {
    MutexLock lock(mu_);
    keys_.push_back({std::move(keys), std::move(before)});
  }
  typed_.notify_all();
}

void ScriptedTerminal::endKeys() {
  {
    MutexLock lock(mu_);
    keysEnded_ = true;
  }
  typed_.notify_all();
}

bool ScriptedTerminal::raw() const {
  MutexLock lock(mu_);
  return raw_;
}

int ScriptedTerminal::restores() const {
  MutexLock lock(mu_);
  return restores_;
}

std::vector<ScriptedTerminal::KeyWait> ScriptedTerminal::keyWaits() const {
  MutexLock lock(mu_);
  return keyWaits_;
}

std::expected<std::string, Error> ScriptedTerminal::readLine() {
  MutexLock lock(mu_);
  if (pos_ >= input_.size()) {
    if (enterAfterAnswers) {
      return std::string();
    }
    return fail(Error::endOfFile());
  }
  // For "a\r\nb" the first call finds the line feed at 2, drops the "\r", gives "a" and moves to
  // 3. The second finds none, gives "b" and moves to the end, 4.
  auto end = input_.find('\n', pos_);
  std::string line = input_.substr(pos_, end == std::string::npos ? std::string::npos : end - pos_);
  pos_ = end == std::string::npos ? input_.size() : end + 1;
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  return line;
}

std::expected<std::unique_ptr<platform::RawMode>, Error> ScriptedTerminal::enterRawMode() {
  if (!keyboard) {
    return fail("not a terminal");
  }
  MutexLock lock(mu_);
  raw_ = true;
  return std::make_unique<Guard>(*this);
}

// A step larger than the buffer is given in pieces: "abc" with room for 2 gives "ab", then "c",
// and only then is the step removed. A step with no keys gives 0.
std::expected<std::size_t, Error> ScriptedTerminal::readInput(std::span<char> buffer) {
  std::function<void()> before;
  {
    MutexLock lock(mu_);
    if (keyboard) {
      if (!raw_) {
        return fail("keys read while the terminal is not raw");
      }
      // Keys still queued are given even after endKeys(); the end of input comes once the queue is
      // empty.
      typed_.wait(lock.native(), [&]() REQUIRES(mu_) { return !keys_.empty() || keysEnded_; });
    }
    if (keys_.empty()) {
      return fail(Error::endOfFile());
    }
    // Taking the function out of the step makes it run once, even when the step's keys need
    // several reads.
    before = std::exchange(keys_.front().before, {});
  }
  // Outside the lock: it may feed the board and wait for the screen.
  if (before) {
    before();
  }
  MutexLock lock(mu_);
  // The step is looked up again after the unlocked stretch. Steps typed by `before` were added at
  // the back, so the front is still this one.
  std::string& keys = keys_.front().keys;
  const std::size_t n = std::min(buffer.size(), keys.size());
  std::memcpy(buffer.data(), keys.data(), n);
  keys.erase(0, n);
  if (keys.empty()) {
    keys_.pop_front();
  }
  return n;
}

void ScriptedTerminal::waitForKey() {
  MutexLock lock(mu_);
  keyWaits_.push_back({screen.text(), errors.text()});
}

std::vector<ScriptedTerminal::Keys> typed(std::initializer_list<const char*> chunks) {
  std::vector<ScriptedTerminal::Keys> steps;
  for (const char* c : chunks) {
    // `before` keeps its empty default, which readInput() skips.
    steps.push_back({c});
  }
  return steps;
}

}  // namespace zel::test
