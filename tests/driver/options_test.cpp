/*
 * Feeds argument lists to parseCommandLine and compares the outcome with tables: a whole Options
 * value for a good list, the exact failure text for a bad one. The first test fixes how options
 * may be written, the second how mistakes are reported, and the third the limits on values that go
 * into the board's commands. The last test reads the text that usage gives for the program name
 * zelflash.
 */
#include "driver/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/version.h"

namespace zel::driver {
namespace {

using ::testing::HasSubstr;

// Builds the expected value of a row: default Options with the row's change applied, so a row
// states just what differs from the defaults. The callable has to take Options by reference, as
// the lambdas below do; by value it would change a copy and the defaults would come back.
Options with(auto change) {
  Options o;
  change(o);
  return o;
}

// The whole Options is compared, so a row can also fail on an option it does not mention. In
// {"-bl=1", "-i=F"} the expected value leaves interactive at its default, which shows that F was
// read as false.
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
      // A text option takes the next argument whatever it looks like.
      {{"-board", "-i"}, with([](Options& o) { o.board = "-i"; })},
      {{"-serverip", "10.0.0.5", "-boardip=10.0.0.24"}, with([](Options& o) {
         o.serverIp = "10.0.0.5";
         o.boardIp = "10.0.0.24";
       })},
      // "--" alone ends the options.
      {{"-i", "--"}, with([](Options& o) { o.interactive = true; })},
      {{"-version"}, with([](Options& o) { o.version = true; })},
      {{"-port", "COM7"}, with([](Options& o) { o.port = "COM7"; })},
      {{"-port=ZEL0000002"}, with([](Options& o) { o.port = "ZEL0000002"; })},
      {{"--version"}, with([](Options& o) { o.version = true; })},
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
    // ASSERT rather than EXPECT, because *got below may be read only when there is a value. The
    // message may call got.error(), since GoogleTest evaluates the streamed text only after the
    // assertion has failed.
    ASSERT_TRUE(got.has_value()) << ::testing::PrintToString(c.args) << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << ::testing::PrintToString(c.args);
  }
}

// Each row must be refused with a message that matches to the letter. An option is named with one
// dash however it was typed: --nosuch=1 is reported as -nosuch. In {"-i", "extra", "-bl"} the
// message is about "extra", though valid options stand on both sides.
TEST(OptionsTest, BadCommandLinesNameTheProblem) {
  struct {
    std::vector<std::string> args;
    // Empty for a request for help, which comes back as a failure without a text; that sets it
    // apart from the mistakes in this table.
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
      {{"-port="},
       "invalid value \"\" for flag -port: a port name or a USB serial number, not "
       "empty"},
      {{"---bl"}, "bad flag syntax: ---bl"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-h"}, ""},
      {{"-help"}, ""},
      {{"--help"}, ""},
      // The request for help as Windows programs take it, on every system.
      {{"/?"}, ""},
      {{"-?"}, ""},
      {{"-i", "/?"}, ""},
      // Arguments that are no options are refused, wherever they stand.
      {{"extra"},
       "unexpected argument \"extra\": zelflash takes options only, each starting with "
       "a dash"},
      {{"-i", "extra", "-bl"},
       "unexpected argument \"extra\": zelflash takes options only, each "
       "starting with a dash"},
      {{"-i", "--", "-bl"},
       "unexpected argument \"-bl\": zelflash takes options only, each "
       "starting with a dash"},
      {{"-"}, "unexpected argument \"-\": zelflash takes options only, each starting with a dash"},
      // "-bl false": the boolean is on, and "false" is no option.
      {{"-bl", "false"},
       "unexpected argument \"false\": zelflash takes options only, each "
       "starting with a dash"},
      {{"/h"},
       "unexpected argument \"/h\": zelflash takes options only, each starting with a dash"},
  };
  for (const auto& c : cases) {
    auto got = parseCommandLine(c.args);
    ASSERT_FALSE(got.has_value()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(got.error().message, c.message) << ::testing::PrintToString(c.args);
  }
}

// The values that go into the board's commands: -board a name, -serverip and -boardip dotted
// quads (or empty: not given). A refused value is a bad command line naming the option and the
// rule.
TEST(OptionsTest, BoardNamesAndAddressesAreAcceptedOrRefused) {
  // The two rules are the tail of the message expected for a refused value, so they must match the
  // parser's wording. The limits are tried on both sides: 64 characters pass and 65 fail, 255
  // passes and 256 fails.
  const std::string boardRule =
      "a board name is 1 to 64 characters, each a letter, a digit, '-', '_' or '.'";
  const std::string addressRule =
      "an IPv4 address is four numbers of 0 to 255 joined by dots, without leading zeros "
      "(192.168.1.10)";
  const struct {
    const char* option;
    std::string value;
    bool accepted;
  } cases[] = {
      {"board", "Zel", true},
      {"board", "Zel-Mini_2.0", true},
      {"board", "-i", true},
      {"board", std::string(64, 'z'), true},
      {"board", std::string(65, 'z'), false},
      {"board", "", false},
      {"board", "Zel;reset", false},
      {"board", "Zel; erase 0x9f000000 +0x40000", false},
      {"board", "Zel\nreset", false},
      {"board", "Zel\r", false},
      {"board", "Zel  Mini", false},
      {"board", "Zel(", false},
      {"board", "Zel$board", false},
      {"board", "Zel\xc3\xa9", false},  // a letter, but not one U-Boot's console is sure to keep
      {"serverip", "192.168.1.10", true},
      {"serverip", "0.0.0.0", true},
      {"serverip", "255.255.255.255", true},
      {"serverip", "", true},  // not given
      {"serverip", "127.0.0.1;reset", false},
      {"serverip", "192.168.1.10;erase 0x9f050000 +0x10000", false},
      {"serverip", "192.168.001.010", false},
      {"serverip", "192.168.1.256", false},
      {"serverip", "192.168.1", false},
      {"serverip", "192.168.1.10.1", false},
      {"serverip", "192.168..10", false},
      {"serverip", ".168.1.10", false},
      {"serverip", "192.168.1.10.", false},
      {"serverip", " 192.168.1.10", false},
      {"serverip", "192.168.1.10\n", false},
      {"serverip", "+1.2.3.4", false},
      {"serverip", "1.2.3.4444", false},
      {"serverip", "fe80::1", false},
      {"boardip", "10.0.0.24", true},
      {"boardip", "", true},
      {"boardip", "board", false},
      {"boardip", "0x0a.0.0.24", false},
      {"boardip", "10.0.0.024", false},
  };
  for (const auto& c : cases) {
    const std::string shown = std::string("-") + c.option + " \"" + c.value + "\"";
    // Both ways of giving a value.
    for (const auto& args : {std::vector<std::string>{std::string("-") + c.option + "=" + c.value},
                             std::vector<std::string>{std::string("-") + c.option, c.value}}) {
      auto got = parseCommandLine(args);
      if (c.accepted) {
        ASSERT_TRUE(got.has_value()) << shown << ": " << got.error().message;
        // option is a const char*, so it is compared through std::string; == on two pointers would
        // compare addresses. The three branches are lvalues of one type, so stored refers to the
        // field inside got without a copy.
        const std::string& stored = c.option == std::string("board")      ? got->board
                                    : c.option == std::string("serverip") ? got->serverIp
                                                                          : got->boardIp;
        EXPECT_EQ(stored, c.value) << shown;
        continue;
      }
      ASSERT_FALSE(got.has_value()) << shown;
      // The value is quoted raw: for "Zel\nreset" the line break itself is expected between the
      // quotes.
      EXPECT_EQ(got.error().message,
                "invalid value \"" + c.value + "\" for flag -" + c.option + ": " +
                    (c.option == std::string("board") ? boardRule : addressRule))
          << shown;
    }
  }
}

// What the program does and an example first, then every option in order: the update's, the
// new ones among them, and the logging facility's.
TEST(OptionsTest, UsageSaysWhatTheProgramDoesThenListsEveryOptionInOrder) {
  std::string text = usage("zelflash");
  EXPECT_THAT(text, ::testing::StartsWith("zelflash " + std::string(kVersion) +
                                          " re-flashes a Zel board over USB: "));
  // The second line is the example, the third starts the list (no regular expression here:
  // GoogleTest's on Windows has too few).
  const std::size_t second = text.find('\n') + 1;
  // second and third are the offsets just after the first and second line breaks. If a break were
  // missing, find would give npos and npos + 1 wraps to 0, so substr stays in range and the
  // expectations fail instead of throwing.
  const std::size_t third = text.find('\n', second) + 1;
  EXPECT_THAT(text.substr(second, third - second), ::testing::StartsWith("Example: zelflash -i "));
  EXPECT_THAT(text.substr(third), ::testing::StartsWith("Usage of zelflash:\n"));
  // In byte order, where '_' comes before 't': log_dir stands before logtostderr. A new option is
  // checked once its name is added here at its place.
  const char* names[] = {"alsologtostderr",  "bl",      "board",       "boardip", "i",
                         "log_backtrace_at", "log_dir", "logtostderr", "port",    "serverip",
                         "stderrthreshold",  "v",       "version",     "vmodule"};
  std::size_t at = 0;
  for (const char* name : names) {
    // The line break and two spaces tie the match to the start of an option's entry, not to a
    // mention in a description. -v needs the trailing space because "\n  -v" also begins the
    // entries of -version and -vmodule.
    auto found = text.find(std::string("\n  -") + name + (std::string(name) == "v" ? " " : ""), at);
    ASSERT_NE(found, std::string::npos) << name;
    // The next search starts behind this hit, so an option listed too early is not found: the
    // order is checked along with the presence.
    at = found + 1;
  }
  // The layout is exact: option and kind of value on one line, the description on the next after
  // four spaces and a tab. The switch -bl shows neither a kind nor a default.
  EXPECT_THAT(text, HasSubstr("-board string\n    \tUpdate to target board (default \"Zel\")\n"));
  EXPECT_THAT(text, HasSubstr("-bl\n    \tFlash bootloader too (danger zone)\n"));
  EXPECT_THAT(text, HasSubstr("logs at or above this threshold go to stderr (default ERROR)"));
}

}  // namespace
}  // namespace zel::driver
