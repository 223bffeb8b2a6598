/*
 * Runs serialMonitor() between a serial port in memory and a scripted terminal, and on Linux also
 * on a real pseudo-terminal. The tests look at what reached the board, what the screen shows and
 * what is left behind: the terminal restored, the port still open, no thread remaining. The port
 * is used by the console's tasks and by the test at the same time, so MemoryPort keeps its traffic
 * under one mutex and lets a test wait for a state instead of sleeping. A step of the scripted
 * terminal may carry a hook, which runs before its keys are delivered and so sets the order
 * between board and user.
 */
#include "console/serial_monitor.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/jthread.h"
#include "support/process_census.h"
#include "support/scripted_terminal.h"

#ifdef __linux__
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include "platform/posix/terminal_posix.h"
#endif

namespace zel::console {
namespace {

using namespace std::chrono_literals;
using test::ScriptedTerminal;
using test::threadCount;
using test::typed;

// Has plain line feeds, as the console writes them; the pseudo-terminal test spells the same text
// with CR LF.
constexpr std::string_view kBanner =
    "This is a serial terminal on your Zel; feel free to explore it\n"
    "Exit by typing \"exit\"\n";

// A serial port in memory: the test feeds what the board prints and reads back what was written.
class MemoryPort final : public platform::SerialPort {
 public:
  // Works before the console starts too: the bytes wait in incoming_. Two feeds with no read
  // between them can come out of a single read.
  void feed(std::string_view bytes) {
    std::lock_guard lock(mu_);
    incoming_ += bytes;
    arrived_.notify_all();
  }
  // Feeds `bytes` once everything fed before has been read, so one read gets all of it.
  void feedWhole(std::string_view bytes) {
    std::unique_lock lock(mu_);
    // readUntil() signals drained_ when it takes the last byte. If bytes are left and nobody reads
    // the port, this wait does not end.
    drained_.wait(lock, [&] { return incoming_.empty(); });
    incoming_ += bytes;
    arrived_.notify_all();
  }
  std::vector<std::string> writes() {
    // Returns a copy made under the lock, so the caller can look at it while the console is still
    // writing.
    std::lock_guard lock(mu_);
    return writes_;
  }
  int readCalls() {
    std::lock_guard lock(mu_);
    return readCalls_;
  }
  // Waits until the port has been read `n` times; false after a generous while.
  bool waitForReads(int n) {
    std::unique_lock lock(mu_);
    // The count is checked before waiting, so reads made before this call are included.
    return readCalled_.wait_for(lock, 10s, [&] { return readCalls_ >= n; });
  }
  // Counts the reads that are waiting for bytes at this moment; 0 after serialMonitor() has
  // returned means that no task is still inside the port.
  int readsInProgress() {
    std::lock_guard lock(mu_);
    return readsInProgress_;
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Set without the lock, so changing either flag while the console's threads run would be a data
  // race.
  bool failReads = false;   // set before the console starts
  bool failWrites = false;  // likewise

  std::expected<std::size_t, Error> read(std::span<char> buffer) override {
    // The largest time point stands for no deadline: once waiting, such a read ends only with
    // bytes or a close.
    return readUntil(buffer, std::chrono::steady_clock::time_point::max());
  }
  std::expected<std::size_t, Error> readFor(std::span<char> buffer,
                                            std::chrono::milliseconds timeout) override {
    return readUntil(buffer, std::chrono::steady_clock::now() + timeout);
  }
  Result write(std::string_view bytes) override {
    if (failWrites) {
      return fail("write /dev/ttyACM0: input/output error");
    }
    std::lock_guard lock(mu_);
    // One entry per call, so the tests also see that a line and its line feed went out in a single
    // write.
    writes_.emplace_back(bytes);
    return {};
  }
  Result close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Wakes a waiting read, which then fails instead of sitting out its deadline.
    arrived_.notify_all();
    return {};
  }
  Result setDtr(bool) override { return {}; }

 private:
  std::expected<std::size_t, Error> readUntil(std::span<char> buffer,
                                              std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    // Counted before the failure below, so that waitForReads() also works on a port whose reads
    // fail.
    ++readCalls_;
    readCalled_.notify_all();
    if (failReads) {
      return fail("Serial port disconnected");
    }
    ++readsInProgress_;
    arrived_.wait_until(lock, deadline, [&] { return closed_ || !incoming_.empty(); });
    --readsInProgress_;
    // Comes before the copying, so bytes still queued when the port is closed are not handed out.
    if (closed_) {
      return fail("Serial port closed");
    }
    // A timeout also gets here, with incoming_ empty, and returns 0 bytes as a success. When more
    // has arrived than fits, the rest stays for the next read: of 600 bytes, a buffer of 512
    // leaves 88.
    std::size_t n = std::min(buffer.size(), incoming_.size());
    std::memcpy(buffer.data(), incoming_.data(), n);
    incoming_.erase(0, n);
    if (incoming_.empty()) {
      drained_.notify_all();
    }
    return n;
  }

  std::mutex mu_;  // guards everything below
  std::condition_variable arrived_;
  std::condition_variable readCalled_;
  std::condition_variable drained_;
  std::string incoming_;
  std::vector<std::string> writes_;
  int readCalls_ = 0;
  int readsInProgress_ = 0;
  bool closed_ = false;
};

// Waits for `text` on the terminal's screen, for a generous while.
bool shows(const ScriptedTerminal& terminal, std::string_view text) {
  return terminal.screen.waitFor(text, std::chrono::steady_clock::now() + 10s);
}

TEST(SerialMonitor, NoTerminalReturnsAfterTheBanner) {
  ScriptedTerminal terminal("ls\nexit\n");
  MemoryPort port;
  EXPECT_TRUE(serialMonitor(port, terminal));
  EXPECT_EQ(terminal.screen.text(), kBanner);
  EXPECT_EQ(terminal.errors.text(), "");
  // Without a terminal the port is not even read, and the commands waiting in the input do not
  // reach the board.
  EXPECT_EQ(port.readCalls(), 0);
  EXPECT_TRUE(port.writes().empty());
  EXPECT_FALSE(port.closed());
}

TEST(SerialMonitor, LinesGoToTheBoardWithALineFeedOnly) {
  // Only the exact word leaves the console: with a space on either side, or in capitals, it goes
  // to the board like other text. CR LF after pwd is one Enter, so no empty line follows it.
  ScriptedTerminal terminal(
      typed({"ls -l\r", "\r", " exit\r", "EXIT\r", "exit \r", "pwd\r\n", "exit\r", "never\r"}));
  MemoryPort port;
  EXPECT_TRUE(serialMonitor(port, terminal));
  EXPECT_EQ(port.writes(),
            (std::vector<std::string>{"ls -l\n", "\n", " exit\n", "EXIT\n", "exit \n", "pwd\n"}));
  EXPECT_FALSE(terminal.raw());
  EXPECT_EQ(terminal.restores(), 1);
  EXPECT_FALSE(port.closed());
  EXPECT_EQ(port.readsInProgress(), 0);
  EXPECT_EQ(terminal.screen.text().substr(0, kBanner.size()), kBanner);
}

TEST(SerialMonitor, OtherWaysOut) {
  const struct {
    const char* name;
    std::vector<ScriptedTerminal::Keys> steps;
  } kCases[] = {
      {"Ctrl-D on an empty line", typed({"ls\r", "\x04", "never\r"})},
      {"Ctrl-C", typed({"ls\r", "pw\x03", "never\r"})},
      {"end of the terminal's input", typed({"ls\r"})},
  };
  for (const auto& c : kCases) {
    ScriptedTerminal terminal(c.steps);
    MemoryPort port;
    EXPECT_TRUE(serialMonitor(port, terminal));
    // The half-typed pw of the Ctrl-C case must not be sent.
    EXPECT_EQ(port.writes(), (std::vector<std::string>{"ls\n"})) << c.name;
    EXPECT_EQ(terminal.restores(), 1) << c.name;
    EXPECT_FALSE(port.closed()) << c.name;
  }
}

TEST(SerialMonitor, EveryWayOutGivesBackItsThreads) {
  if (const std::string_view why = test::threadsUncounted(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const struct {
    const char* name;
    std::vector<ScriptedTerminal::Keys> steps;
    bool failWrites = false;
    bool failReads = false;
  } kCases[] = {
      {"exit", typed({"ls\r", "exit\r", "never\r"})},
      {"Ctrl-D on an empty line", typed({"ls\r", "\x04", "never\r"})},
      {"Ctrl-C", typed({"ls\r", "pw\x03", "never\r"})},
      {"end of the terminal's input", typed({"ls\r"})},
      {"a failed write", typed({"ls\r", "never\r"}), true},
      {"a vanished port", typed({"ls\r", "exit\r"}), false, true},
  };
  for (const auto& c : kCases) {
    // Taken anew for each case, so threads that the test program itself runs cancel out.
    const int threadsBefore = threadCount();
    MemoryPort port;
    port.failWrites = c.failWrites;
    port.failReads = c.failReads;
    ScriptedTerminal terminal(c.steps);
    (void)serialMonitor(port, terminal);
    // The result is dropped because a failed write makes it an error. Port and terminal still
    // exist here, so the threads must have been ended by serialMonitor() itself and not by a
    // destructor.
    EXPECT_EQ(threadCount(), threadsBefore) << c.name;
  }
}

TEST(SerialMonitor, BoardOutputGoesAboveThePartialLine) {
  MemoryPort port;
  // The hook needs the terminal that is being built from it, so it goes through a pointer, set
  // before the console runs the steps.
  ScriptedTerminal* screen = nullptr;
  ScriptedTerminal terminal({
      {"ab"},
      {"c\r",
       [&] {
         // The hook holds back the c until the output and the redrawn ab are on the screen.
         // Otherwise c could be echoed before hello, and the exact text below would vary from run
         // to run.
         port.feed("hello\n");
         EXPECT_TRUE(shows(*screen, "hello\r\nab"));
       }},
      {"exit\r"},
  });
  screen = &terminal;
  EXPECT_TRUE(serialMonitor(port, terminal));
  EXPECT_EQ(port.writes(), (std::vector<std::string>{"abc\n"}));
  // The line comes off, the output goes in with CR LF, the line comes back; on leaving, the
  // user's shell gets a fresh row.
  EXPECT_EQ(terminal.screen.text(), std::string(kBanner) +
                                        "ab\x1b[2D\x1b[Khello\r\nabc\x1b[3D\x1b[K"
                                        "exit\x1b[4D\x1b[K\r\n");
}

TEST(SerialMonitor, TypingWhileTheBoardPrints) {
  MemoryPort port;
  zel::JThread board;
  std::vector<ScriptedTerminal::Keys> steps;
  // The feeding thread starts with the first key, so the board prints while the remaining letters
  // are typed.
  steps.push_back({"h", [&] {
                     board = zel::JThread([&port] {
                       for (int i = 0; i < 200; ++i) {
                         // Waits until the line before has been read, so the lines interrupt the
                         // typing many times instead of arriving as one block.
                         port.feedWhole(fmt::format("line {}\n", i));
                       }
                     });
                   }});
  for (char c : std::string("ello world")) {
    steps.push_back({std::string(1, c)});
  }
  steps.push_back({"\r", [&] { board.join(); }});
  ScriptedTerminal* screen = nullptr;
  steps.push_back({"exit\r", [&] { EXPECT_TRUE(shows(*screen, "line 199\r\n")); }});
  ScriptedTerminal terminal(std::move(steps));
  screen = &terminal;
  EXPECT_TRUE(serialMonitor(port, terminal));
  EXPECT_EQ(port.writes(), (std::vector<std::string>{"hello world\n"}));
  const std::string text = terminal.screen.text();
  std::size_t at = 0;
  for (int i = 0; i < 200 && at != std::string::npos; ++i) {
    at = text.find(fmt::format("line {}\r\n", i), at);
    EXPECT_NE(at, std::string::npos) << i;
  }
}

TEST(SerialMonitor, AFailedWriteFailsAfterTheTerminalIsRestored) {
  ScriptedTerminal terminal(typed({"ls\r", "never\r"}));
  MemoryPort port;
  port.failWrites = true;
  const Result left = serialMonitor(port, terminal);
  // The error can be read only if there is one, so the test stops here otherwise.
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error().text(), "write /dev/ttyACM0: input/output error");
  EXPECT_FALSE(terminal.raw());
  EXPECT_EQ(terminal.restores(), 1);
  EXPECT_FALSE(port.closed());
}

TEST(SerialMonitor, AVanishedPortDoesNotStopTheConsole) {
  MemoryPort port;
  port.failReads = true;
  // The copy task reads again after a failure, and the console goes on.
  ScriptedTerminal terminal({{"ls\r"}, {"exit\r", [&] { EXPECT_TRUE(port.waitForReads(2)); }}});
  EXPECT_TRUE(serialMonitor(port, terminal));
  EXPECT_EQ(port.writes(), (std::vector<std::string>{"ls\n"}));
  EXPECT_EQ(terminal.restores(), 1);
}

#ifdef __linux__

// What a pseudo-terminal's user sees: everything written to its slave side, read from the master.
class PtyScreen {
 public:
  explicit PtyScreen(int master)
      : master_(master), reader_([this](zel::StopToken stop) { run(stop); }) {}

  bool waitFor(const std::string& text) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return text_.find(text) != std::string::npos; });
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  void run(const zel::StopToken& stop) {
    while (!stop.stop_requested()) {
      pollfd fd{master_, POLLIN, 0};
      // Waits 50 ms at most, so a stop is noticed even when nothing is written; a plain blocking
      // read could keep the destructor waiting.
      if (::poll(&fd, 1, 50) <= 0) {
        continue;
      }
      char buffer[512];
      ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) {
        return;
      }
      std::lock_guard lock(mu_);
      text_.append(buffer, static_cast<std::size_t>(n));
      changed_.notify_all();
    }
  }

  // Not closed here: the test closes it once this object and its thread are gone.
  const int master_;
  std::mutex mu_;  // guards text_
  std::condition_variable changed_;
  std::string text_;
  // The thread uses the members above from its first moment, so it must be started after them and
  // be stopped and joined before they are destroyed.
  zel::JThread reader_;  // last
};

// Compares the flag words and the control characters one by one; the line speeds take no part.
bool sameMode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::equal(std::begin(a.c_cc), std::end(a.c_cc), b.c_cc);
}

TEST(SerialMonitorOnAPty, RawWhileItRunsAndTheModeRestoredAfter) {
  int master = -1;
  int slave = -1;
  winsize size{24, 80, 0, 0};
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &size), 0);
  termios before{};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  {
    // The scope ends the reading thread and the terminal object before the mode is compared and
    // the descriptors are closed.
    PtyScreen screen(master);
    auto terminal = platform::makeTerminal(slave, slave, slave);
    MemoryPort port;
    port.feed("root@Zel:~# ");
    zel::JThread user([&] {
      // On a failure the user leaves with Ctrl-C, so that the console cannot wait forever.
      auto giveUp = [&](const char* what) {
        ADD_FAILURE() << what;
        // In raw mode the terminal raises no signal for this byte, and the console gets it as a
        // key.
        EXPECT_EQ(::write(master, "\x03", 1), 1);
      };
      // The board's prompt on the screen: the copy task runs, so raw mode is on.
      if (!screen.waitFor("root@Zel:~# ")) {
        return giveUp("no prompt");
      }
      termios during{};
      // On Linux both ends of a pseudo-terminal share one set of modes, so the master shows what
      // was set on the slave.
      EXPECT_EQ(::tcgetattr(master, &during), 0);
      EXPECT_EQ(during.c_lflag & (ECHO | ICANON | ISIG), 0u);
      EXPECT_EQ(::write(master, "ls\r", 3), 3);
      // Enter goes 2 back over ls and clears the row, so these bytes show that the line was
      // accepted before exit is typed.
      if (!screen.waitFor("ls\x1b[2D\x1b[K")) {
        return giveUp("the line was not taken");
      }
      EXPECT_EQ(::write(master, "exit\r", 5), 5);
    });
    EXPECT_TRUE(serialMonitor(port, *terminal));
    user.join();
    EXPECT_EQ(port.writes(), (std::vector<std::string>{"ls\n"}));
    // The banner is written before raw mode, so the terminal makes its line feeds CR LF.
    const std::string expected =
        "This is a serial terminal on your Zel; feel free to explore it\r\n"
        "Exit by typing \"exit\"\r\n"
        "root@Zel:~# ls\x1b[2D\x1b[Kexit\x1b[4D\x1b[K\r\n";
    // PtyScreen reads on its own thread and may lag behind serialMonitor()'s return, so the text
    // is awaited first. The comparison after it then rules out extra bytes.
    EXPECT_TRUE(screen.waitFor(expected)) << testing::PrintToString(screen.text());
    EXPECT_EQ(screen.text(), expected);
  }
  termios after{};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_TRUE(sameMode(before, after));
  ::close(slave);
  ::close(master);
}

#endif

}  // namespace
}  // namespace zel::console
