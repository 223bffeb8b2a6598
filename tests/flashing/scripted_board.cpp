/*
 * Plays the board from a script on a thread of its own. Bytes the session sends arrive through
 * toBoard_; serve() cuts them into commands and hands each to answer(), which compares it with the
 * front of script_ and writes the reply to fromBoard_. The test's thread, the board's thread and
 * the session's hooks share state under mu_. A line is matched when it arrives, so its entry must
 * be in the script before the session sends it.
 */
#include "flashing/scripted_board.h"

#include <array>
#include <span>

namespace zel::test {

ScriptedBoard::ScriptedBoard(expect::Duration timeout) {
  options_.in = &toBoard_;
  options_.out = &fromBoard_;
  options_.wait = [this]() -> Result {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return over_; });
    return {};
  };
  options_.close = [this]() -> Result {
    std::lock_guard lock(mu_);
    over_ = true;
    cv_.notify_all();
    return {};
  };
  options_.check = [] { return true; };
  // The engine's periodic drain often enough that a reply which came just before an
  // expectation began to wait costs no more than that.
  auto spawned = expect::spawn(&options_, timeout,
                               {expect::StepPause(expect::Duration{0}),
                                expect::CheckDuration(std::chrono::milliseconds(20))});
  if (spawned) {
    session_ = std::move(spawned->session);
  }
  board_ = std::thread([this] { serve(); });
}

ScriptedBoard::~ScriptedBoard() {
  if (session_) {
    (void)session_->close();
  }
  (void)fromBoard_.close();
  (void)toBoard_.close();
  // serve() leaves its loop only when a read of toBoard_ fails, so the pipes are closed first;
  // otherwise this join could block for good.
  board_.join();
  // The hooks in options_ use mu_, over_ and cv_, which are declared after session_ and so would
  // be destroyed before it; the reset ends the session while they still exist.
  session_.reset();
}

ScriptedBoard& ScriptedBoard::on(std::string command, std::string reply) {
  std::lock_guard lock(mu_);
  script_.push_back({std::move(command), std::move(reply)});
  return *this;
}

ScriptedBoard& ScriptedBoard::says(std::string text, std::chrono::milliseconds quiet) {
  std::lock_guard lock(mu_);
  script_.push_back({std::nullopt, std::move(text), quiet});
  return *this;
}

std::vector<std::string> ScriptedBoard::received() {
  std::lock_guard lock(mu_);
  return received_;
}

std::vector<std::string> ScriptedBoard::wrong() {
  std::lock_guard lock(mu_);
  return wrong_;
}

std::vector<std::string> ScriptedBoard::unused() {
  std::lock_guard lock(mu_);
  std::vector<std::string> left;
  for (const Entry& e : script_) {
    if (e.command) {
      left.push_back(*e.command);
    }
  }
  return left;
}

void ScriptedBoard::serve() {
  std::string pending;
  std::array<char, 4096> buffer{};
  for (;;) {
    // What the board says by itself comes after a quiet spell of the session's.
    std::optional<Entry> spoken;
    {
      std::lock_guard lock(mu_);
      if (!script_.empty() && !script_.front().command) {
        spoken = std::move(script_.front());
        script_.pop_front();
      }
    }
    if (spoken) {
      std::this_thread::sleep_for(spoken->quiet);
      (void)fromBoard_.write(spoken->reply);
      continue;
    }
    const auto n = toBoard_.read(std::span<char>(buffer));
    if (!n) {
      return;  // the session is gone
    }
    // A read can end in mid-line: after "ver\nboo" the command "ver" is answered and "boo" stays
    // here until its line feed comes.
    pending.append(buffer.data(), *n);
    // A Ctrl-C is a command of its own, which neither U-Boot nor the shell echoes.
    for (auto end = pending.find_first_of("\n\x03"); end != std::string::npos;
         end = pending.find_first_of("\n\x03")) {
      const bool ctrlC = pending[end] == '\x03';
      const std::string line = ctrlC ? pending.substr(0, end + 1) : pending.substr(0, end);
      pending.erase(0, end + 1);
      answer(line, !ctrlC);
    }
  }
}

void ScriptedBoard::answer(const std::string& line, bool echo) {
  std::string reply = echo ? line + "\r\n" : std::string();
  {
    std::lock_guard lock(mu_);
    received_.push_back(line);
    // An entry of says() has no command and so equals no line: a command that arrives while one is
    // at the front counts as wrong, and the entry stays there.
    if (!script_.empty() && script_.front().command == line) {
      reply += script_.front().reply;
      script_.pop_front();
    } else {
      wrong_.push_back(line);
      reply += "Unknown command '" + line.substr(0, line.find(' ')) + "' - try 'help'\r\n";
    }
  }
  (void)fromBoard_.write(reply);
}

}  // namespace zel::test
