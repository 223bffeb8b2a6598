// The user in front of an update on the simulated board, reading what the update prints.
//
// A harness shows the update through a WatchedTerminal, which hands every piece written to
// standard output to the User as well. Each whole line that asks for the reset button goes to
// the board as a request (Board::resetRequested), where the scenario's user presses the button
// after their delay: the press always follows the question, however long the update took to
// ask it.
//
// Thread-safety: User::read() and the terminal's out() from any thread (the file server's lines
// come from its own). The board and the inner terminal must outlive both.
#pragma once

#include <functional>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

#include "base/output.h"
#include "platform/terminal.h"
#include "sim/board.h"

namespace zel::sim {

class User {
 public:
  // The update's request for the button, as the user reads it on the screen.
  static constexpr std::string_view kResetRequest = "Reboot the board using ZEL RST button";

  explicit User(Board& board) : User([&board] { board.resetRequested(); }) {}
  // A user who does `onRequest` each time the update asks for the button (a board in another
  // process: zelflash-sim --sim-board-at).
  explicit User(std::function<void()> onRequest) : onRequest_(std::move(onRequest)) {}

  // The next piece of standard output; lines may come in several pieces.
  void read(std::string_view printed);

 private:
  std::function<void()> onRequest_;
  std::mutex mu_;     // guards line_
  std::string line_;  // the line read so far, without its end
};

// `inner` as it is, except that its standard output is read by `user` too.
class WatchedTerminal final : public platform::Terminal {
 public:
  // `answersWithEnter`: the user answers every question with Enter alone, whatever the input.
  WatchedTerminal(platform::Terminal& inner, User& user, bool answersWithEnter = false)
      : inner_(inner), answersWithEnter_(answersWithEnter), tee_(inner.out(), user) {}

  Output& out() override { return out_; }
  Output& err() override { return inner_.err(); }
  std::expected<std::string, Error> readLine() override {
    if (answersWithEnter_) {
      out_.line("");
      return std::string();
    }
    return inner_.readLine();
  }
  std::expected<std::unique_ptr<platform::RawMode>, Error> enterRawMode() override {
    return inner_.enterRawMode();
  }
  std::expected<std::size_t, Error> readInput(std::span<char> buffer) override {
    return inner_.readInput(buffer);
  }
  std::optional<platform::TerminalSize> size() override { return inner_.size(); }
  bool isTerminal(Stream stream) const override { return inner_.isTerminal(stream); }
  bool closesAtExit() const override { return inner_.closesAtExit(); }
  void waitForKey() override { inner_.waitForKey(); }

 private:
  // Writes each piece to the inner terminal's standard output, then lets the user read it.
  class Tee final : public std::streambuf {
   public:
    Tee(Output& shown, User& user) : shown_(shown), user_(user) {}

   protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int_type overflow(int_type c) override;

   private:
    Output& shown_;
    User& user_;
  };

  platform::Terminal& inner_;
  const bool answersWithEnter_;
  Tee tee_;
  std::ostream stream_{&tee_};
  Output out_{stream_};
};

}  // namespace zel::sim
