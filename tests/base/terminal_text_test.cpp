// Text from outside the program as it reaches the user's terminal: a table of what a board line,
// a TFTP error text or a file name may hold, laid out as one line and as the board's lines.
#include "base/terminal_text.h"

#include <gtest/gtest.h>

namespace zel {
namespace {

TEST(ShownOnTerminal, ControlsAreWrittenOutLineEndsStayInTheBoardsLines) {
  static const struct {
    const char* what;
    std::string text;
    std::string oneLine;
    std::string lines;
  } cases[] = {
      {"plain text, format characters and letters", "ab12> %s {} ä € 日本", "ab12> %s {} ä € 日本",
       "ab12> %s {} ä € 日本"},
      {"OSC 52: the clipboard set to rm -rf ~", "\x1b]52;c;cm0gLXJmIH4=\x07",
       "\\x1b]52;c;cm0gLXJmIH4=\\x07", "\\x1b]52;c;cm0gLXJmIH4=\\x07"},
      {"OSC 2: the window's title, ended by ST", "\x1b]2;pwned\x1b\\", "\\x1b]2;pwned\\x1b\\",
       "\\x1b]2;pwned\\x1b\\"},
      {"CSI: the screen cleared", "a\x1b[2Jb", "a\\x1b[2Jb", "a\\x1b[2Jb"},
      {"CR LF ends a line; a lone CR, or one before another, is written out",
       "Loading: #\r\ndone\rX\r\r\n", "Loading: #\\x0d\\x0adone\\x0dX\\x0d\\x0d\\x0a",
       "Loading: #\ndone\\x0dX\\x0d\n"},
      {"tab and line feed stay in lines", "a\tb\nc", "a\\x09b\\x0ac", "a\tb\nc"},
      {"other C0 controls, NUL among them, and DEL", std::string("\x07\x08\x7f\x00", 4),
       "\\x07\\x08\\x7f\\x00", "\\x07\\x08\\x7f\\x00"},
      {"C1 controls, raw and as characters",
       "\x9b"
       "31m \xc2\x9b"
       "31m \xc2\x85",
       "\\x9b31m \\u009b31m \\u0085", "\\x9b31m \\u009b31m \\u0085"},
      {"bidirectional overrides and isolates", "a\xe2\x80\xaegnp.exe \xe2\x81\xa6",
       "a\\u202egnp.exe \\u2066", "a\\u202egnp.exe \\u2066"},
      {"a character cut short: its 0x80 is a raw C1 byte", "cut \xe2\x80", "cut \xe2\\x80",
       "cut \xe2\\x80"},
  };
  for (const auto& c : cases) {
    // The table's texts hold a NUL: sized by their std::string.
    EXPECT_EQ(shownOnTerminal(c.text), c.oneLine) << c.what;
    EXPECT_EQ(shownOnTerminal(c.text, Shown::oneLine), c.oneLine) << c.what;
    EXPECT_EQ(shownOnTerminal(c.text, Shown::lines), c.lines) << c.what;
  }
}

}  // namespace
}  // namespace zel
