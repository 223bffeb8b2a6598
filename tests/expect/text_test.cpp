/*
 * Pins down the exact texts that users and logs get to see: quoted strings and lists, send texts
 * with match groups filled in, and status and timeout errors. The functions are called directly
 * with tables of input and expected output, without a session. The expected values are mostly raw
 * string literals, so a backslash in them is a real character of the result.
 */
#include "expect/text.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "expect/status.h"

namespace zel::expect {
namespace {

using namespace std::chrono_literals;

TEST(QuoteTest, EscapesLikeTheLogLinesShowThem) {
  struct {
    // A std::string and not a char pointer, because one row holds a zero byte and passes its
    // length of 4. Quoting goes byte by byte: \xc3\xa9 is valid UTF-8 and is still written as two
    // escapes.
    std::string text;
    const char* quoted;
  } cases[] = {
      {"", R"("")"},
      {"reboot -f\n", R"("reboot -f\n")"},
      {"a\r\n\tb", R"("a\r\n\tb")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {std::string("\0\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
      {"\xc3\xa9\xff", R"("\xc3\xa9\xff")"},
      {"~ printable !", R"("~ printable !")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.text), c.quoted) << c.quoted;
  }
}

TEST(QuoteTest, ListsAreBracketedAndSpaced) {
  EXPECT_EQ(quote(std::vector<std::string>{}), "[]");
  EXPECT_EQ(quote(std::vector<std::string>{"a"}), R"(["a"])");
  EXPECT_EQ(quote(std::vector<std::string>{"kestrel>", "kestrel", ""}),
            R"(["kestrel>" "kestrel" ""])");
}

TEST(ExpandSendTextTest, GroupsReplaceBackslashNumbers) {
  struct {
    const char* text;
    // Element 0 is the whole match and group n is element n. In the first row \1 becomes "a",
    // while the doubled backslash protects \2 and shrinks to one.
    std::vector<std::string> match;
    const char* expanded;
  } cases[] = {
      {R"(x\1y\\2)", {"ab", "a", "b"}, R"(xay\2)"},
      {R"(\1)", {"whole"}, R"(\1)"},  // no groups: unchanged
      {R"(\1)", {}, R"(\1)"},
      {R"(\1\1 \\1)", {"w", "A"}, R"(AA \1)"},
      {R"(\3)", {"w", "a"}, R"(\3)"},  // no such group
      {"plain text\n", {"w", "a"}, "plain text\n"},
      {R"(\2\1)", {"w", "", "b"}, "b"},     // a group that took no part is empty
      {R"(\1)", {"w", R"(\2)", "B"}, "B"},  // text put in is seen by the passes after it
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expandSendText(c.text, c.match), c.expanded) << c.text;
  }
  // With ten or more groups, \10 yields group 1 followed by the digit 0.
  EXPECT_EQ(expandSendText(R"(\10)", {"w", "one", "", "", "", "", "", "", "", "", "ten"}), "one0");
}

TEST(StatusTest, ErrAndTimeoutTexts) {
  EXPECT_FALSE(Err(std::nullopt));
  // Code 0 means success whatever its message says, so it yields no error, just like a missing
  // status.
  EXPECT_FALSE(Err(Status{0, "fine"}));
  std::optional<Error> e = Err(NewStatusf(2, "Tag: {} unknown, err: {}", 7, "<nil>"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), Error::Kind::status);
  EXPECT_EQ(e->code(), 2u);
  EXPECT_EQ(e->text(), "Tag: 7 unknown, err: <nil>");

  struct {
    // The text cuts to whole seconds and does not round, so 2500ms reads as 2 and 999ms as 0;
    // `duration` keeps the exact value.
    Duration timeout;
    const char* text;
  } cases[] = {
      {20s, "expect: timer expired after 20 seconds"},
      {2500ms, "expect: timer expired after 2 seconds"},
      {999ms, "expect: timer expired after 0 seconds"},
      {0ns, "expect: timer expired after 0 seconds"},
  };
  for (const auto& c : cases) {
    Error t = TimeoutError(c.timeout);
    EXPECT_EQ(t.text(), c.text);
    EXPECT_TRUE(t.isTimeout());
    EXPECT_EQ(t.duration(), c.timeout);
  }
}

}  // namespace
}  // namespace zel::expect
