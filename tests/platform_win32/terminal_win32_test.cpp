// The Win32 terminal over pipes, as when zelflash runs with its input and output redirected,
// and, where the machine can give the test a console of its own, over that console.
#include "platform/win32/terminal_win32.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zel::platform {
namespace {

struct Pipe {
  Pipe() {
    HANDLE r = nullptr;
    HANDLE w = nullptr;
    ::CreatePipe(&r, &w, nullptr, 0);
    readEnd.reset(r);
    writeEnd.reset(w);
  }
  void write(std::string_view bytes) {
    DWORD done = 0;
    ::WriteFile(writeEnd.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
  }
  std::string readAvailable() {
    DWORD available = 0;
    ::PeekNamedPipe(readEnd.get(), nullptr, 0, nullptr, &available, nullptr);
    std::string out(available, '\0');
    DWORD n = 0;
    if (available > 0) {
      ::ReadFile(readEnd.get(), out.data(), available, &n, nullptr);
    }
    out.resize(n);
    return out;
  }
  UniqueHandle readEnd;
  UniqueHandle writeEnd;
};

struct PipeTerminal {
  Pipe in, out, err;
  std::unique_ptr<Terminal> terminal =
      makeTerminal(in.readEnd.get(), out.writeEnd.get(), err.writeEnd.get());
};

TEST(Terminal, LinesAndKeysComeFromOneStreamInOrder) {
  PipeTerminal t;
  t.in.write("192.168.1.10\r\nyes\nkeys");
  t.in.writeEnd.reset();
  auto first = t.terminal->readLine();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "192.168.1.10");  // the CR of a CR LF is dropped
  auto second = t.terminal->readLine();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "yes");
  char buffer[16];
  auto n = t.terminal->readInput(buffer);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buffer, *n), "keys");
  auto end = t.terminal->readLine();
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().isEndOfFile());
  EXPECT_FALSE(t.terminal->readInput(buffer));
}

TEST(Terminal, ALastLineWithoutItsEndIsALine) {
  PipeTerminal t;
  t.in.write("n");
  t.in.writeEnd.reset();
  auto line = t.terminal->readLine();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "n");
}

TEST(Terminal, OutputPassesBytesUnchanged) {
  PipeTerminal t;
  t.terminal->out().line("Zähler\r\n\x1b[K");
  t.terminal->err().print("{} bytes sent\n", 42);
  EXPECT_EQ(t.out.readAvailable(), "Zähler\r\n\x1b[K\n");
  EXPECT_EQ(t.err.readAvailable(), "42 bytes sent\n");
}

TEST(Terminal, RawModeSizeAndTerminalStreamsNeedAConsole) {
  PipeTerminal t;
  auto raw = t.terminal->enterRawMode();
  ASSERT_FALSE(raw);
  EXPECT_TRUE(raw.error().text().starts_with("raw mode: ")) << raw.error().text();
  EXPECT_FALSE(t.terminal->size());
  EXPECT_FALSE(t.terminal->isTerminal(Terminal::Stream::out));
  EXPECT_FALSE(t.terminal->isTerminal(Terminal::Stream::err));
}

TEST(Terminal, OverPipesTheWindowStaysAndAByteOrTheEndEndsTheKeyWait) {
  PipeTerminal t;
  EXPECT_FALSE(t.terminal->closesAtExit());
  t.in.write("k");
  t.terminal->waitForKey();
  t.in.writeEnd.reset();
  t.terminal->waitForKey();
  EXPECT_EQ(t.out.readAvailable(), "");
}

TEST(EndsKeyWait, AnyKeyDownButAModifierOrLockKeyAlone) {
  static const struct {
    WORD key;
    BOOL down;
    bool ends;
  } cases[] = {
      {'X', TRUE, true},         {VK_RETURN, TRUE, true},   {VK_ESCAPE, TRUE, true},
      {VK_F1, TRUE, true},       {VK_LEFT, TRUE, true},     {VK_SPACE, TRUE, true},
      {'X', FALSE, false},       {VK_RETURN, FALSE, false}, {VK_SHIFT, TRUE, false},
      {VK_CONTROL, TRUE, false}, {VK_MENU, TRUE, false},    {VK_LWIN, TRUE, false},
      {VK_RWIN, TRUE, false},    {VK_CAPITAL, TRUE, false}, {VK_NUMLOCK, TRUE, false},
      {VK_SCROLL, TRUE, false},
  };
  for (const auto& c : cases) {
    KEY_EVENT_RECORD key{};
    key.bKeyDown = c.down;
    key.wRepeatCount = 1;
    key.wVirtualKeyCode = c.key;
    EXPECT_EQ(endsKeyWait(key), c.ends) << "key " << c.key << (c.down ? " down" : " up");
  }
}

TEST(CompleteUtf8Prefix, HoldsBackOnlyAnUnfinishedCharacter) {
  static const struct {
    std::string bytes;
    std::size_t complete;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"a\xC3", 1},              // the first byte of "ä"
      {"a\xC3\xA4", 3},          // "ä" whole
      {"\xE2\x82", 0},           // two bytes of "€"
      {"\xE2\x82\xAC", 3},       // "€" whole
      {"x\xF0\x9F\x98", 1},      // three bytes of a four-byte character
      {"x\xF0\x9F\x98\x80", 5},  // whole
      {"\x80\x80", 2},           // stray continuation bytes: written as they are
  };
  for (const auto& c : cases) {
    EXPECT_EQ(completeUtf8Prefix(c.bytes), c.complete) << testing::PrintToString(c.bytes);
  }
}

// A console of the test's own; the test is skipped where the machine has none to give.
class ConsoleTerminal : public testing::Test {
 protected:
  void SetUp() override {
    // The console the test runs on, else one made for it.
    if (!open() && (!::AllocConsole() || (allocated_ = true, !open()))) {
      // Where the console must be there (the check on this machine runs these on a
      // pseudo-terminal), its absence is a failure.
      if (std::getenv("ZEL_REQUIRE_CONSOLE") != nullptr) {
        FAIL() << "no console with input";
      }
      GTEST_SKIP() << "no console with input here";
    }
  }
  void TearDown() override {
    in_.reset();
    out_.reset();
    if (allocated_) {
      ::FreeConsole();
    }
  }
  bool open() {
    in_.reset(::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr));
    out_.reset(::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr));
    DWORD mode = 0;
    return in_ && out_ && ::GetConsoleMode(in_.get(), &mode);
  }
  static INPUT_RECORD keyEvent(WORD key, wchar_t c, BOOL down) {
    INPUT_RECORD k{};
    k.EventType = KEY_EVENT;
    k.Event.KeyEvent.bKeyDown = down;
    k.Event.KeyEvent.wRepeatCount = 1;
    k.Event.KeyEvent.wVirtualKeyCode = key;
    k.Event.KeyEvent.uChar.UnicodeChar = c;
    return k;
  }
  // Puts `text` into the console's input as typed keys.
  void type(std::wstring_view text) {
    std::vector<INPUT_RECORD> keys;
    for (wchar_t c : text) {
      for (BOOL down : {TRUE, FALSE}) {
        keys.push_back(keyEvent(c == L'\r' ? VK_RETURN : 0, c, down));
      }
    }
    put(keys);
  }
  // Puts `events` into the console's input in one piece.
  void put(const std::vector<INPUT_RECORD>& events) {
    DWORD written = 0;
    ASSERT_TRUE(::WriteConsoleInputW(in_.get(), events.data(), static_cast<DWORD>(events.size()),
                                     &written));
  }
  // Takes every event left in the console's input, in order.
  std::vector<INPUT_RECORD> takeEvents() {
    std::vector<INPUT_RECORD> events;
    DWORD n = 0;
    while (::GetNumberOfConsoleInputEvents(in_.get(), &n) && n > 0) {
      INPUT_RECORD event;
      if (!::ReadConsoleInputW(in_.get(), &event, 1, &n) || n == 0) {
        break;
      }
      events.push_back(event);
    }
    return events;
  }
  static DWORD mode(const UniqueHandle& h) {
    DWORD m = 0;
    ::GetConsoleMode(h.get(), &m);
    return m;
  }

  UniqueHandle in_;
  UniqueHandle out_;
  bool allocated_ = false;
};

TEST_F(ConsoleTerminal, RawModeTurnsOffLineInputEchoAndCtrlCAndIsRestored) {
  auto terminal = makeTerminal(in_.get(), out_.get(), out_.get());
  DWORD inBefore = mode(in_);
  DWORD outBefore = mode(out_);
  {
    auto raw = terminal->enterRawMode();
    ASSERT_TRUE(raw) << raw.error().text();
    EXPECT_EQ(mode(in_) & (ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT), 0u);
  }
  EXPECT_EQ(mode(in_), inBefore);
  EXPECT_EQ(mode(out_), outBefore);
}

TEST_F(ConsoleTerminal, KeysTypedInRawModeArriveOneByOneAsUtf8) {
  auto terminal = makeTerminal(in_.get(), out_.get(), out_.get());
  auto raw = terminal->enterRawMode();
  ASSERT_TRUE(raw);
  type(L"\x03\u00e4");  // Ctrl-C and a key outside ASCII
  std::string got;
  char buffer[8];
  while (got.size() < 3) {
    auto n = terminal->readInput(buffer);
    ASSERT_TRUE(n) << n.error().text();
    got.append(buffer, *n);
  }
  EXPECT_EQ(got, "\x03\xC3\xA4");
}

TEST_F(ConsoleTerminal, ALineTypedOnTheConsoleComesAsUtf8WithoutItsEnd) {
  auto terminal = makeTerminal(in_.get(), out_.get(), out_.get());
  ::FlushConsoleInputBuffer(in_.get());
  type(L"Z\u00e4hler \u20ac\r");
  auto line = terminal->readLine();
  ASSERT_TRUE(line) << line.error().text();
  EXPECT_EQ(*line, "Z\xC3\xA4hler \xE2\x82\xAC");
}

TEST_F(ConsoleTerminal, OutputShowsUtf8EvenWhenACharacterIsSplitBetweenWrites) {
  auto terminal = makeTerminal(in_.get(), out_.get(), out_.get());
  ASSERT_TRUE(terminal->out().write("\r\n"));
  CONSOLE_SCREEN_BUFFER_INFO info;
  ASSERT_TRUE(::GetConsoleScreenBufferInfo(out_.get(), &info));
  COORD start = info.dwCursorPosition;
  ASSERT_TRUE(terminal->out().write("Z\xC3"));  // "ä" cut after its first byte
  ASSERT_TRUE(terminal->out().write("\xA4hler \xE2\x82\xAC"));
  wchar_t shown[9] = {};
  DWORD n = 0;
  ASSERT_TRUE(::ReadConsoleOutputCharacterW(out_.get(), shown, 8, start, &n));
  EXPECT_EQ(std::wstring(shown, n), L"Z\u00e4hler \u20ac");
}

// The console the tests run on is a shell's (on Wine, the Unix terminal's): it stays open. A
// console made for the test when it had none would be the test's alone.
TEST_F(ConsoleTerminal, TheConsoleOfTheShellDoesNotCloseAtExit) {
  if (allocated_) {
    GTEST_SKIP() << "the console was made for this test";
  }
  EXPECT_FALSE(makeTerminal(in_.get(), out_.get(), out_.get())->closesAtExit());
  EXPECT_FALSE(makeTerminal()->closesAtExit());
}

// The wait drops what was typed before it, then takes the first key other than a modifier. The
// test cannot see when the wait has begun, so it types Shift, then "y", again and again until
// the wait ends; each piece is typed whole, before or after the drop. What is left tells what the
// wait took: a key from before it, or a Shift taken for a key, leaves a different count behind.
//
// Under Wine the console also takes in keys from the Unix terminal under it, at moments of its
// own (script(1) types a control key there when its own input ends). Such a key may end the wait
// first, so the count is judged only when none came.
TEST_F(ConsoleTerminal, TheKeyWaitDropsEarlierKeysAndIgnoresAModifierAlone) {
  auto terminal = makeTerminal(in_.get(), out_.get(), out_.get());
  constexpr WORD kOurs = 0x7E;  // the scan code that marks the test's own events
  auto key = [&](WORD code, wchar_t c, BOOL down) {
    INPUT_RECORD event = keyEvent(code, c, down);
    event.Event.KeyEvent.wVirtualScanCode = kOurs;
    return event;
  };
  ::FlushConsoleInputBuffer(in_.get());
  put({key('X', L'x', TRUE)});  // typed before the wait: one event
  std::atomic<bool> done = false;
  std::thread waiter([&] {
    terminal->waitForKey();
    done = true;
  });
  const std::vector<INPUT_RECORD> piece = {key(VK_SHIFT, 0, TRUE), key(VK_SHIFT, 0, FALSE),
                                           key('Y', L'y', TRUE), key('Y', L'y', FALSE)};
  for (int round = 0; !done && round < 1000; ++round) {
    put(piece);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!done) {
    waiter.detach();
    FAIL() << "the key wait did not end";
  }
  waiter.join();
  auto left = takeEvents();
  bool foreign = std::any_of(left.begin(), left.end(), [&](const INPUT_RECORD& e) {
    return e.EventType != KEY_EVENT || e.Event.KeyEvent.wVirtualScanCode != kOurs;
  });
  if (foreign) {
    RecordProperty("count", "not judged: the terminal typed keys of its own");
    return;
  }
  // The wait took a piece up to its "y" down and left that key's release: 4k + 1 events.
  EXPECT_EQ(left.size() % 4, 1u) << left.size();
}

TEST_F(ConsoleTerminal, HasASizeAndItsStreamsAreATerminal) {
  auto terminal = makeTerminal(in_.get(), out_.get(), out_.get());
  auto size = terminal->size();
  ASSERT_TRUE(size);
  EXPECT_GT(size->columns, 0);
  EXPECT_GT(size->rows, 0);
  EXPECT_TRUE(terminal->isTerminal(Terminal::Stream::out));
  EXPECT_TRUE(terminal->isTerminal(Terminal::Stream::err));
}

}  // namespace
}  // namespace zel::platform
