/*
 * Feeds argument lists to parseCommandLine and compares the resulting Options, or the error
 * message, with the expected one. Lists that must parse and lists that must fail stand in separate
 * tables, so the table a row is in decides which result is checked. Expected values start from a
 * default Options and state only what differs, so an option that disturbs another compared field
 * fails as well. The last test reads the usage text on its own.
 */
#include "driver/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zel::driver {
namespace {

using ::testing::HasSubstr;

// Builds an expected value inside a table row. The callable has to take its argument by reference:
// given a copy, it would change that copy and the default Options would come back.
Options with(auto change) {
  Options o;
  change(o);
  return o;
}

// One dash or two, and "=X" or a separate argument, give the same value. A severity is stored as a
// number whichever way it is written, so "warning" becomes 1. The -vmodule option is kept twice,
// as the parsed list of pattern and level and as the text that was typed, and both must agree with
// the row.
TEST(OptionsTest, ArgumentListsGiveTheseValues) {
  struct {
    std::vector<std::string> args;
    Options want;
  } cases[] = {
      {{}, Options{}},
      {{"-bl"}, with([](Options& o) { o.replaceBootloader = true; })},
      {{"--bl"}, with([](Options& o) { o.replaceBootloader = true; })},
      {{"-bl=false"}, Options{}},
      {{"-bl=true", "-i"}, with([](Options& o) { o.replaceBootloader = o.interactive = true; })},
      {{"-bl=1", "-i=F"}, with([](Options& o) { o.replaceBootloader = true; })},
      {{"-board=X"}, with([](Options& o) { o.board = "X"; })},
      {{"-board", "X"}, with([](Options& o) { o.board = "X"; })},
      {{"--board", "X"}, with([](Options& o) { o.board = "X"; })},
      {{"-board="}, with([](Options& o) { o.board = ""; })},
      // A text option takes the next argument whatever it looks like.
      {{"-board", "-i"}, with([](Options& o) { o.board = "-i"; })},
      {{"-serverip", "10.0.0.5", "-boardip=10.0.0.24"}, with([](Options& o) {
         o.serverIp = "10.0.0.5";
         o.boardIp = "10.0.0.24";
       })},
      // Parsing ends at the first non-option, or after "--" alone.
      {{"-i", "extra", "-bl"}, with([](Options& o) { o.interactive = true; })},
      {{"-i", "--", "-bl"}, with([](Options& o) { o.interactive = true; })},
      {{"-", "-bl"}, Options{}},
      // "-bl false": the boolean is on, and "false" is the first non-option.
      {{"-bl", "false", "-i"}, with([](Options& o) { o.replaceBootloader = true; })},
      // The logging options.
      {{"-v=2", "-logtostderr"}, with([](Options& o) {
         o.log.v = 2;
         o.log.logtostderr = true;
       })},
      {{"-v=+2"}, with([](Options& o) { o.log.v = 2; })},
      {{"-v", "-1"}, with([](Options& o) { o.log.v = -1; })},
      {{"-stderrthreshold=warning"}, with([](Options& o) { o.log.stderrthreshold = 1; })},
      {{"-stderrthreshold", "3"}, with([](Options& o) { o.log.stderrthreshold = 3; })},
      {{"-vmodule=expect*=2,flash=0"}, with([](Options& o) {
         o.log.vmodule = {{"expect*", 2}, {"flash", 0}};
         o.log.vmoduleText = "expect*=2,flash=0";
       })},
      {{"-log_backtrace_at=expect.cpp:42"},
       with([](Options& o) { o.log.log_backtrace_at = "expect.cpp:42"; })},
      {{"-log_dir=/tmp/logs", "-alsologtostderr"}, with([](Options& o) {
         o.log.log_dir = "/tmp/logs";
         o.log.alsologtostderr = true;
       })},
  };
  for (const auto& c : cases) {
    auto got = parseCommandLine(c.args);
    // An ASSERT, since *got below needs a value. The streamed text is evaluated only when the
    // check fails, which is the one case where error() may be read.
    ASSERT_TRUE(got.has_value()) << ::testing::PrintToString(c.args) << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << ::testing::PrintToString(c.args);
  }
}

// Messages name the option with one dash however it was typed, so "--nosuch=1" is reported as
// "-nosuch". Booleans have a wording of their own, without the word "flag". Limits show against
// the table above: threshold 3 is taken and 4 refused, and -v accepts -1 while a -vmodule level
// does not. Asking for help is also returned as an error, but with an empty message, which is how
// a caller can tell it from a mistake.
TEST(OptionsTest, BadCommandLinesNameTheProblem) {
  struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-i", "--nosuch=1"}, "flag provided but not defined: -nosuch"},
      {{"-board"}, "flag needs an argument: -board"},
      {{"-bl=maybe"}, "invalid boolean value \"maybe\" for -bl: parse error"},
      {{"-bl="}, "invalid boolean value \"\" for -bl: parse error"},
      {{"-v=high"}, "invalid value \"high\" for flag -v: parse error"},
      // One sign at most.
      {{"-v=+-1"}, "invalid value \"+-1\" for flag -v: parse error"},
      {{"-stderrthreshold=+-0"}, "invalid value \"+-0\" for flag -stderrthreshold: parse error"},
      {{"-stderrthreshold=LOUD"}, "invalid value \"LOUD\" for flag -stderrthreshold: parse error"},
      {{"-stderrthreshold=4"}, "invalid value \"4\" for flag -stderrthreshold: parse error"},
      {{"-vmodule=expect"}, "invalid value \"expect\" for flag -vmodule: parse error"},
      {{"-vmodule=expect=-1"}, "invalid value \"expect=-1\" for flag -vmodule: parse error"},
      {{"-log_backtrace_at=expect:3"},
       "invalid value \"expect:3\" for flag -log_backtrace_at: parse error"},
      {{"-log_backtrace_at=a.cpp:0"},
       "invalid value \"a.cpp:0\" for flag -log_backtrace_at: parse error"},
      {{"---bl"}, "bad flag syntax: ---bl"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-h"}, ""},
      {{"-help"}, ""},
      {{"--help"}, ""},
  };
  for (const auto& c : cases) {
    auto got = parseCommandLine(c.args);
    // Reading error() is valid only once this has passed, so a list that parses by mistake ends
    // the test here.
    ASSERT_FALSE(got.has_value()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(got.error().message, c.message) << ::testing::PrintToString(c.args);
  }
}

// The names are in alphabetical order, and each search starts behind the previous match, so an
// option that is missing or out of place is not found.
TEST(OptionsTest, UsageListsAllTwelveOptionsInOrder) {
  std::string text = usage("zelflash");
  const char* names[] = {
      "alsologtostderr", "bl",          "board",    "boardip",         "i", "log_backtrace_at",
      "log_dir",         "logtostderr", "serverip", "stderrthreshold", "v", "vmodule"};
  std::size_t at = 0;
  for (const char* name : names) {
    // The line break and indent tie the match to the start of an option's entry, not to a mention
    // in some description. "v" needs the space after it, as "-v" alone would also match the start
    // of "-vmodule".
    auto found = text.find(std::string("\n  -") + name + (std::string(name) == "v" ? " " : ""), at);
    ASSERT_NE(found, std::string::npos) << name;
    // One past the match is enough to keep the next search from finding the same entry again.
    at = found + 1;
  }
  // A text option shows its default in quotes, while the boolean below shows none.
  EXPECT_THAT(text, HasSubstr("-board string\n    \tUpdate to target board (default \"Zel\")\n"));
  EXPECT_THAT(text, HasSubstr("-bl\n    \tFlash bootloader too (danger zone)\n"));
  // The default is shown by its severity name, though the option is stored as a number.
  EXPECT_THAT(text, HasSubstr("logs at or above this threshold go to stderr (default ERROR)"));
}

}  // namespace
}  // namespace zel::driver
