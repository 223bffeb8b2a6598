/*
 * Runs scripts of typed keys and board output through a LineEditor and compares both the lines it
 * returns and the exact bytes it writes. edit() connects the editor to a ScriptedKeys for input, a
 * StringScreen for output and a callback for the terminal's size, then calls readLine() until it
 * fails. Board output is printed from inside read(), so it arrives between two reads on the same
 * thread and the order of bytes is fixed. The tables of Case all go through one parameterized
 * test.
 */
#include "console/line_editor.h"

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zel::console {
namespace {

// One step of a script: keys the user types, or output that arrives from the board before the
// next keys.
struct Step {
  // True for board output, false for typed keys.
  bool output = false;
  std::string bytes;
};
Step keys(std::string bytes) {
  return {false, std::move(bytes)};
}
Step board(std::string bytes) {
  return {true, std::move(bytes)};
}

// Hands the key steps to the editor one read at a time, printing the output steps in between
// on the reading thread; the end of the script is the end of input.
class ScriptedKeys final : public Reader {
 public:
  explicit ScriptedKeys(std::vector<Step> steps) : steps_(std::move(steps)) {}
  // The editor needs its reader when it is built, so the reader learns of the editor only
  // afterwards. Call this before the first readLine(): a board step uses editor_, which is null
  // until then.
  void attach(LineEditor& editor) { editor_ = &editor; }

  std::expected<std::size_t, Error> read(std::span<char> buffer) override {
    while (next_ < steps_.size() && steps_[next_].output) {
      // With "abc" typed and the cursor before the c, print("x\n") goes 2 back, clears the row,
      // writes x with CR LF, then writes abc again and goes 1 back.
      editor_->print(steps_[next_++].bytes);
    }
    // Looked at after the board steps, so output at the end of a script is still printed before
    // the end of input is reported.
    if (next_ == steps_.size()) {
      return fail(Error::endOfFile());
    }
    // One step is one read. A case that needs a sequence split between reads gives it as two key
    // steps, such as ESC [ and then D.
    const std::string& chunk = steps_[next_++].bytes;
    EXPECT_LE(chunk.size(), buffer.size());
    std::memcpy(buffer.data(), chunk.data(), chunk.size());
    return chunk.size();
  }

 private:
  std::vector<Step> steps_;
  std::size_t next_ = 0;
  LineEditor* editor_ = nullptr;
};

// Joins all writes into one text and never fails, so the expectations hold whichever way the
// editor divides its output into writes.
class StringScreen final : public Writer {
 public:
  Result write(std::string_view bytes) override {
    text += bytes;
    return {};
  }
  std::string text;
};

// The last entry of lines is the marker of the error that ended the script, so each expectation
// also says how the input ended.
struct Outcome {
  std::vector<std::string> lines;  // each readLine() result, "<EOF>" or "<Interrupt>" for errors
  std::string screen;
};

// Reads lines until the editor fails. `columns` 0: the size cannot be read.
Outcome edit(std::vector<Step> steps, int columns = 80) {
  // Both are handed to the editor, so they are declared before it and outlive it.
  ScriptedKeys source(std::move(steps));
  StringScreen screen;
  LineEditor editor(source, screen, [columns]() -> std::optional<platform::TerminalSize> {
    // Without a size the editor works with 80 columns; the last two long-line cases depend on
    // that.
    if (columns == 0) {
      return std::nullopt;
    }
    return platform::TerminalSize{columns, 24};
  });
  source.attach(editor);
  Outcome result;
  // The first error ends the loop, so keys that follow a Ctrl-C or an ending Ctrl-D give no line.
  for (;;) {
    auto line = editor.readLine();
    if (!line) {
      result.lines.push_back(line.error().isEndOfFile() ? "<EOF>"
                                                        : "<" + line.error().text() + ">");
      break;
    }
    result.lines.push_back(*line);
  }
  result.screen = screen.text;
  return result;
}

// One row of the tables. In its literals a hex escape has to be cut off from a following hex digit
// by splitting the string: the code 08 followed directly by a d would be read as one longer
// escape.
struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> lines;
  std::string screen;
  // Last and with a default, so that rows that don't care about the width can leave it out; 0 is
  // passed on to edit() as a size that cannot be read.
  int columns = 80;
};

// Screen bytes: the editor echoes typed text, moves with ESC [ n D / C, clears to the end of the
// row with ESC [ K, and takes the line off the screen on Enter (the board's echo shows it).
const Case kCases[] = {
    {"plain line", {keys("ls -l\r")}, {"ls -l", "<EOF>"}, "ls -l\x1b[5D\x1b[K"},
    {"LF ends a line", {keys("a\n")}, {"a", "<EOF>"}, "a\x1b[1D\x1b[K"},
    {"CR LF is one Enter",
     {keys("a\r\nb\r\n")},
     {"a", "b", "<EOF>"},
     "a\x1b[1D\x1b[Kb\x1b[1D\x1b[K"},
    {"CR LF split between reads",
     {keys("a\r"), keys("\nb\r")},
     {"a", "b", "<EOF>"},
     "a\x1b[1D\x1b[Kb\x1b[1D\x1b[K"},
    {"empty lines", {keys("\r\r\n\n")}, {"", "", "", "<EOF>"}, ""},
    {"backspace, both codes",
     {keys("abc\x7f\x08"
           "d\r")},
     {"ad", "<EOF>"},
     "abc\x1b[1D\x1b[K\x1b[1D\x1b[Kd\x1b[2D\x1b[K"},
    {"backspace at the start",
     {keys("\x7f"
           "a\r")},
     {"a", "<EOF>"},
     "a\x1b[1D\x1b[K"},
    {"left, then insert",
     {keys("ac\x1b[Db\r")},
     {"abc", "<EOF>"},
     "ac\x1b[1Dbc\x1b[1D\x1b[2D\x1b[K"},
    {"left as ESC O D", {keys("ac\x1bODb\r")}, {"abc", "<EOF>"}, "ac\x1b[1Dbc\x1b[1D\x1b[2D\x1b[K"},
    {"right",
     {keys("ab\x1b[D\x1b[D\x1b[Cx\r")},
     {"axb", "<EOF>"},
     "ab\x1b[1D\x1b[1D\x1b[1Cxb\x1b[1D\x1b[2D\x1b[K"},
    {"right as ESC O C",
     {keys("ab\x1b[D\x1b[D\x1bOCx\r")},
     {"axb", "<EOF>"},
     "ab\x1b[1D\x1b[1D\x1b[1Cxb\x1b[1D\x1b[2D\x1b[K"},
    {"left and right stop at the ends",
     {keys("a\x1b[D\x1b[D\x1b[C\x1b[Cb\r")},
     {"ab", "<EOF>"},
     "a\x1b[1D\x1b[1Cb\x1b[2D\x1b[K"},
    {"delete",
     {keys("abc\x1b[D\x1b[D\x1b[3~\r")},
     {"ac", "<EOF>"},
     "abc\x1b[1D\x1b[1Dc\x1b[K\x1b[1D\x1b[1D\x1b[K"},
    {"delete at the end does nothing", {keys("a\x1b[3~\r")}, {"a", "<EOF>"}, "a\x1b[1D\x1b[K"},
    {"sequence split between reads",
     {keys("ac\x1b["), keys("Db\r")},
     {"abc", "<EOF>"},
     "ac\x1b[1Dbc\x1b[1D\x1b[2D\x1b[K"},
    {"Ctrl-D on an empty line ends the input",
     {keys("\x04"
           "ab\r")},
     {"<EOF>"},
     ""},
    {"Ctrl-D on a line deletes under the cursor",
     {keys("ab\x01\x04\r")},
     {"b", "<EOF>"},
     "ab\x1b[2Db\x1b[K\x1b[1D\x1b[K"},
    {"Ctrl-C leaves, even on a line",
     {keys("ab\x03"
           "cd\r")},
     {"<Interrupt>"},
     "ab\x1b[2D\x1b[K"},
    {"Ctrl-C on an empty line", {keys("\x03")}, {"<Interrupt>"}, ""},
    {"UTF-8 text",
     {keys("h\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\r")},
     {"h\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "<EOF>"},
     "h\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x1b[4D\x1b[K"},
    {"backspace takes a whole code point",
     {keys("a\xc3\xa9\x7f\r")},
     {"a", "<EOF>"},
     "a\xc3\xa9\x1b[1D\x1b[K\x1b[1D\x1b[K"},
    {"left moves over a whole code point",
     {keys("\xc3\xa9\x1b[Da\r")},
     {"a\xc3\xa9", "<EOF>"},
     "\xc3\xa9\x1b[1Da\xc3\xa9\x1b[1D\x1b[1D\x1b[K"},
    {"UTF-8 split between reads",
     {keys("\xe2\x82"), keys("\xac\r")},
     {"\xe2\x82\xac", "<EOF>"},
     "\xe2\x82\xac\x1b[1D\x1b[K"},
    {"malformed UTF-8 is dropped",
     {keys("a\xff\xc0\xaf\xed\xa0\x80\xc3"
           "b\r")},
     {"ab", "<EOF>"},
     "ab\x1b[2D\x1b[K"},
    {"other keys are ignored",
     {keys("a\t\x0c\x1b[1;5C\x1b[15~\x1bx\x1b[Z\r")},
     {"a", "<EOF>"},
     "a\x1b[1D\x1b[K"},
    {"up and down",
     {keys("one\rtwo\r\x1b[A\x1b[A\x1b[B\r")},
     {"one", "two", "two", "<EOF>"},
     "one\x1b[3D\x1b[Ktwo\x1b[3D\x1b[Ktwo\x1b[3Done\x1b[3Dtwo\x1b[3D\x1b[K"},
    {"down returns to the line being typed",
     {keys("one\rab\x1b[A\x1b[A\x1b[B\x1b[B\r")},
     {"one", "ab", "<EOF>"},
     "one\x1b[3D\x1b[Kab\x1b[2Done\x1b[3Dab\x1b[K\x1b[2D\x1b[K"},
    {"up as ESC O A",
     {keys("one\r\x1bOA\r")},
     {"one", "one", "<EOF>"},
     "one\x1b[3D\x1b[Kone\x1b[3D\x1b[K"},
    {"empty lines are not kept",
     {keys("a\r\ra\r\x1b[A\x1b[A\r")},
     {"a", "", "a", "a", "<EOF>"},
     "a\x1b[1D\x1b[Ka\x1b[1D\x1b[Ka\x1b[1D\x1b[K"},
    {"output before a line",
     {board("boot\n"), keys("a\r")},
     {"a", "<EOF>"},
     "boot\r\na\x1b[1D\x1b[K"},
    {"output above a partial line",
     {keys("ab"), board("hello\n"), keys("c\r")},
     {"abc", "<EOF>"},
     "ab\x1b[2D\x1b[Khello\r\nabc\x1b[3D\x1b[K"},
    {"the cursor stays where it was",
     {keys("abc\x1b[D"), board("x\n"), keys("Z\r")},
     {"abZc", "<EOF>"},
     "abc\x1b[1D\x1b[2D\x1b[Kx\r\nabc\x1b[1DZc\x1b[1D\x1b[3D\x1b[K"},
    {"every LF becomes CR LF",
     {board("a\r\nb\n\n"), keys("\r")},
     {"", "<EOF>"},
     "a\r\r\nb\r\n\r\n"},
    {"the line follows a shell prompt",
     {board("root@Zel:~# "), keys("ls\r")},
     {"ls", "<EOF>"},
     "root@Zel:~# ls\x1b[2D\x1b[K"},
    {"output continues a prompt left of the line",
     {board("# "), keys("ab"), board("x"), keys("\r")},
     {"ab", "<EOF>"},
     "# ab\x1b[2D\x1b[Kxab\x1b[2D\x1b[K"},
};

// GoogleTest finds this overload by the argument's namespace and prints the case's name instead of
// the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// GoogleTest accepts only letters, digits and underscores here, and wants each name once per
// instantiation: "CR LF is one Enter" becomes CR_LF_is_one_Enter. Two case names that differ only
// in punctuation would therefore clash.
std::string caseName(const testing::TestParamInfo<Case>& info) {
  std::string name;
  for (const char* p = info.param.name; *p; ++p) {
    // isalnum() is defined only for unsigned char values and EOF, so a char that may be negative
    // is cast first.
    name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  }
  return name;
}

// Holds no state; it exists so that both tables can be run through the same test body.
class LineEditorTest : public testing::TestWithParam<Case> {};

TEST_P(LineEditorTest, KeysInLineAndScreenOut) {
  const Case& c = GetParam();
  Outcome r = edit(c.steps, c.columns);
  EXPECT_EQ(r.lines, c.lines);
  // In "left, then insert" the editor echoes ac, goes 1 left, writes bc (the new letter and the
  // rest of the line) and goes 1 left again. Enter then goes 2 left to the line's start and clears
  // the row.
  EXPECT_EQ(r.screen, c.screen);
}

// Cursor moves in these cases count code points, not bytes: the "UTF-8 text" line has 10 bytes in
// 4 code points, and Enter goes 4 back.
INSTANTIATE_TEST_SUITE_P(Keys, LineEditorTest, testing::ValuesIn(kCases), caseName);

// Terminals send Home and End in several forms, and each pair has to give the same line and the
// same screen bytes. The last pair is Ctrl-A and Ctrl-E.
TEST(LineEditorHomeEnd, EveryEncoding) {
  const std::pair<const char*, const char*> kHomeEnd[] = {{"\x1b[H", "\x1b[F"},
                                                          {"\x1bOH", "\x1bOF"},
                                                          {"\x1b[1~", "\x1b[4~"},
                                                          {"\x1b[7~", "\x1b[8~"},
                                                          {"\x01", "\x05"}};
  for (const auto& [home, end] : kHomeEnd) {
    // The leading std::string makes + join texts, as two plain character pointers cannot be added.
    // On the screen, Home goes 2 left, a redraws the row as abc and returns 2, End goes 2 right,
    // and after d Enter goes 4 back.
    Outcome r = edit({keys(std::string("bc") + home + "a" + end + "d\r")});
    EXPECT_EQ(r.lines, (std::vector<std::string>{"abcd", "<EOF>"})) << home;
    EXPECT_EQ(r.screen, "bc\x1b[2Dabc\x1b[2D\x1b[2Cd\x1b[4D\x1b[K") << home;
  }
}

// Lines longer than the row: a window one column short of the edge that scrolls sideways.
const Case kLongLines[] = {
    {"typing past the edge scrolls",
     {keys("abcdefghijkl\r")},
     {"abcdefghijkl", "<EOF>"},
     "abcdefghij\x1b[10Dbcdefghijk\x1b[10Dcdefghijkl\x1b[10D\x1b[K",
     12},
    {"home shows the start",
     {keys("abcdefghijkl\x01\r")},
     {"abcdefghijkl", "<EOF>"},
     "abcdefghij\x1b[10Dbcdefghijk\x1b[10Dcdefghijkl\x1b[10Dabcdefghijk\x1b[11D\x1b[K",
     12},
    {"a shorter line scrolls back",
     {keys("abcdefghijkl\x7f\x7f\r")},
     {"abcdefghij", "<EOF>"},
     "abcdefghij\x1b[10Dbcdefghijk\x1b[10Dcdefghijkl\x1b[10Dbcdefghijk\x1b[10Dabcdefghij"
     "\x1b[10D\x1b[K",
     12},
    {"too little room beside output: the line takes the next row",
     {board("0123456789012"), keys("ab\r")},
     {"ab", "<EOF>"},
     "0123456789012\r\nab\x1b[2D\x1b[K",
     20},
    {"escape sequences take no room",
     {board("\x1b[1;32mroot\x1b[0m:~# "), keys("a\r")},
     {"a", "<EOF>"},
     "\x1b[1;32mroot\x1b[0m:~# a\x1b[1D\x1b[K",
     20},
    {"80 columns when the size cannot be read",
     {board(std::string(70, 'x')), keys("a\r")},
     {"a", "<EOF>"},
     std::string(70, 'x') + "\r\na\x1b[1D\x1b[K",
     0},
    {"room enough at 80 columns",
     {board(std::string(69, 'x')), keys("a\r")},
     {"a", "<EOF>"},
     std::string(69, 'x') + "a\x1b[1D\x1b[K",
     0},
};

// At 12 columns the window has 11 cells. With the cursor at the line's end it takes one of them,
// so 10 characters show: typing k turns abcdefghij into bcdefghijk. After Home all 11 cells hold
// text. For room beside board output, 69 characters of 80 leave 11 columns and the line stays on
// that row, while 70 leave 10 and the line moves to the next.
INSTANTIATE_TEST_SUITE_P(LongLines, LineEditorTest, testing::ValuesIn(kLongLines), caseName);

}  // namespace
}  // namespace zel::console
