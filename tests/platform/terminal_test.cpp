// The terminal over a pseudo-terminal (raw mode, size) and over pipes (line and key input).
#include <algorithm>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#ifdef __APPLE__
#include <util.h>  // openpty
#else
#include <pty.h>
#endif
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/posix/fd.h"
#include "platform/posix/terminal_posix.h"

namespace zel::platform {
namespace {

// Tests hand out the bare numbers from `get()`, so a Pty is declared before the terminal built on
// it and outlives it. The constructor checks with EXPECT because gtest's ASSERT returns from the
// function, which a constructor does not allow.
struct Pty {
  Pty() {
    int m = -1;
    int s = -1;
    EXPECT_EQ(::openpty(&m, &s, nullptr, nullptr, nullptr), 0);
    master.reset(m);
    slave.reset(s);
  }
  UniqueFd master;
  UniqueFd slave;
};

// Returns a value, so a fatal ASSERT cannot be used here; if `tcgetattr` fails, the test is marked
// failed and goes on with a zeroed mode.
termios modeOf(int fd) {
  termios mode{};
  EXPECT_EQ(::tcgetattr(fd, &mode), 0);
  return mode;
}

// Compares field by field, since a `memcmp` would also take in padding. The speeds go through
// their accessors because where they are stored differs between systems.
bool sameMode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::equal(std::begin(a.c_cc), std::end(a.c_cc), b.c_cc) &&
         cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

TEST(Terminal, RawModeIsSetAndTheSavedModeRestored) {
  Pty pty;
  auto terminal = makeTerminal(pty.slave.get(), pty.slave.get(), pty.slave.get());
  termios before = modeOf(pty.slave.get());
  // Line mode must be on at first, or the checks below would pass without anything having been
  // switched.
  ASSERT_TRUE(before.c_lflag & ICANON);
  {
    // `raw` holds the mode: the end of this block destroys it, and the comparison after the block
    // relies on that to bring the old settings back.
    auto raw = terminal->enterRawMode();
    ASSERT_TRUE(raw) << raw.error().text();
    termios during = modeOf(pty.slave.get());
    EXPECT_EQ(during.c_lflag & (ECHO | ECHONL | ICANON | ISIG | IEXTEN), 0u);
    EXPECT_EQ(during.c_iflag & (ICRNL | INLCR | IGNCR | IXON | ISTRIP | BRKINT), 0u);
    EXPECT_EQ(during.c_oflag & OPOST, 0u);
    EXPECT_EQ(during.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    // One byte is enough to end a read, and no timer cuts the wait short.
    EXPECT_EQ(during.c_cc[VMIN], 1);
    EXPECT_EQ(during.c_cc[VTIME], 0);
    // Keys come one by one and control keys as characters.
    ASSERT_EQ(::write(pty.master.get(), "a\x03", 2), 2);
    std::string keys;
    char buffer[8];
    // One read may bring one key or both. With ISIG still on, the \x03 would become an interrupt
    // instead of a character and the loop would wait for a second byte.
    while (keys.size() < 2) {
      auto n = terminal->readInput(buffer);
      ASSERT_TRUE(n) << n.error().text();
      keys.append(buffer, *n);
    }
    EXPECT_EQ(keys, "a\x03");
  }
  EXPECT_TRUE(sameMode(modeOf(pty.slave.get()), before));
}

TEST(Terminal, RawModeFailsWhenInputIsNoTerminal) {
  auto pipe = makePipe();
  ASSERT_TRUE(pipe);
  auto terminal = makeTerminal(pipe->readEnd.get(), 1, 2);
  EXPECT_FALSE(terminal->enterRawMode());
}

TEST(Terminal, LinesAndKeysComeFromOneInput) {
  auto pipe = makePipe();
  ASSERT_TRUE(pipe);
  std::string input = "yes\r\n\nabcd\nlast";
  ASSERT_EQ(::write(pipe->writeEnd.get(), input.data(), input.size()),
            static_cast<ssize_t>(input.size()));
  // With the last writer gone, the reads meet the end of input after "last" instead of blocking.
  pipe->writeEnd.reset();
  auto terminal = makeTerminal(pipe->readEnd.get(), 1, 2);
  EXPECT_EQ(terminal->readLine().value_or("<error>"), "yes");
  EXPECT_EQ(terminal->readLine().value_or("<error>"), "");
  char two[2];
  // Whatever `readLine` took from the pipe beyond its own line must still come out here: the
  // two-byte buffer gets "ab" of "abcd", and the next line starts at "cd".
  auto n = terminal->readInput(two);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(two, *n), "ab");
  EXPECT_EQ(terminal->readLine().value_or("<error>"), "cd");
  EXPECT_EQ(terminal->readLine().value_or("<error>"), "last");
  // "last" had no newline yet counted as a line; only the call after it reports the end.
  auto end = terminal->readLine();
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().isEndOfFile());
  auto noKeys = terminal->readInput(two);
  ASSERT_FALSE(noKeys);
  EXPECT_TRUE(noKeys.error().isEndOfFile());
}

TEST(Terminal, OutputGoesToItsDescriptorsAndTheSizeIsTheTerminals) {
  Pty pty;
  winsize ws{};
  ws.ws_col = 132;
  ws.ws_row = 43;
  ASSERT_EQ(::ioctl(pty.slave.get(), TIOCSWINSZ, &ws), 0);
  auto pipe = makePipe();
  ASSERT_TRUE(pipe);
  auto terminal = makeTerminal(pty.slave.get(), pty.slave.get(), pipe->writeEnd.get());
  auto size = terminal->size();
  ASSERT_TRUE(size);
  EXPECT_EQ(size->columns, 132);
  EXPECT_EQ(size->rows, 43);
  // The pipe's write end stays open, so the read below would block if the line were held back in a
  // buffer.
  terminal->err().line("to standard error");
  char buffer[64];
  ssize_t n = ::read(pipe->readEnd.get(), buffer, sizeof buffer);
  // A failed read gives -1, which the cast would turn into a huge length; `max` makes it an empty
  // string.
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0))),
            "to standard error\n");
  EXPECT_FALSE(makeTerminal(pipe->readEnd.get(), pipe->writeEnd.get(), 2)->size());
  EXPECT_TRUE(terminal->isTerminal(Terminal::Stream::out));
  EXPECT_FALSE(terminal->isTerminal(Terminal::Stream::err));

  // With only standard error on the terminal, the size is still the terminal's.
  auto errOnly = makeTerminal(pipe->readEnd.get(), pipe->writeEnd.get(), pty.slave.get());
  EXPECT_TRUE(errOnly->isTerminal(Terminal::Stream::err));
  EXPECT_FALSE(errOnly->isTerminal(Terminal::Stream::out));
  ASSERT_TRUE(errOnly->size());
  EXPECT_EQ(errOnly->size()->columns, 132);
}

TEST(Terminal, OneKeyWithoutEnterOrTheEndOfInputEndsTheKeyWait) {
  Pty pty;
  auto terminal = makeTerminal(pty.slave.get(), pty.slave.get(), pty.slave.get());
  EXPECT_FALSE(terminal->closesAtExit());  // a terminal window here is never ours alone
  termios before = modeOf(pty.slave.get());
  // The key is there before the wait begins, so the change of mode must not discard pending input.
  ASSERT_EQ(::write(pty.master.get(), "x", 1), 1);
  terminal->waitForKey();
  EXPECT_TRUE(sameMode(modeOf(pty.slave.get()), before));

  auto pipe = makePipe();
  ASSERT_TRUE(pipe);
  pipe->writeEnd.reset();
  // Returning at all is the check: there is no key to come, only the end of input.
  makeTerminal(pipe->readEnd.get(), 1, 2)->waitForKey();
}

}  // namespace
}  // namespace zel::platform
