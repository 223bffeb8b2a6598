// ScriptedBoard: a board on the far end of the real expect engine. The test gets an
// expect::Session over two in-memory pipes (tests/expect/pipe.h); the board reads the command
// lines that session sends and answers each with the reply the script holds for that command.
//
// The script is the conversation in order: each entry is a command line the board must receive
// next (without its line feed) and what it prints then, after echoing the line as U-Boot and a
// shell echo it ("line" CR LF). A line that is not the next command of the script is a wrong
// command: the board answers it as U-Boot answers a command it does not know, keeps it in
// wrong(), and gives no other answer, so the step waiting for an answer fails, and the test with
// it. A Ctrl-C (0x03) is a command of its own, "\x03", answered without an echo. An entry of `says`
// is what the board prints by itself (a banner after the reset button) once the session has sent it
// nothing for `quiet`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "expect/expect.h"
#include "expect/pipe.h"

namespace zel::test {

class ScriptedBoard {
 public:
  // A session whose default time-out is `timeout`, whose steps follow each other without the
  // engine's pause, and whose periodic drain comes every 20 ms.
  explicit ScriptedBoard(expect::Duration timeout = std::chrono::seconds(5));
  ~ScriptedBoard();
  ScriptedBoard(const ScriptedBoard&) = delete;
  ScriptedBoard& operator=(const ScriptedBoard&) = delete;

  // The board must receive `command` next, and answers it with `reply` after the echo.
  ScriptedBoard& on(std::string command, std::string reply);
  // The board prints `text` by itself once the session has sent it nothing for `quiet`.
  ScriptedBoard& says(std::string text, std::chrono::milliseconds quiet);

  expect::Session& session() { return *session_; }
  // Every command line received, in order (without line feeds).
  std::vector<std::string> received();
  // The lines that were not the next command of the script.
  std::vector<std::string> wrong();
  // The commands of the script that have not been received.
  std::vector<std::string> unused();

 private:
  struct Entry {
    std::optional<std::string> command;  // none: the board speaks by itself
    std::string reply;
    std::chrono::milliseconds quiet{0};
  };
  void serve();
  void answer(const std::string& line, bool echo);

  expect::test::Pipe toBoard_;    // what the session sends
  expect::test::Pipe fromBoard_;  // what the board prints
  expect::SpawnOptions options_;
  std::unique_ptr<expect::Session> session_;
  std::mutex mu_;  // guards everything below, and over_
  std::deque<Entry> script_;
  std::vector<std::string> received_;
  std::vector<std::string> wrong_;
  bool over_ = false;
  std::condition_variable cv_;
  std::thread board_;  // last: it ends before the members above go
};

}  // namespace zel::test
