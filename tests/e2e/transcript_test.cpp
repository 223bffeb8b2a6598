// The run's transcript as support receives it: whole updates on the simulated board, and the
// file each leaves in the data folder.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/version.h"
#include "e2e/update_fixture.h"
#include "support/lines.h"

namespace zel::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kTranscriptLine = "Transcript for support: ";

class TranscriptOfARun : public UpdateFixture {
 protected:
  // The last line on standard error.
  std::string lastErrorLine() const {
    std::vector<std::string> lines = test::linesOf(update.terminal.errors.text());
    return lines.empty() ? "" : lines.back();
  }
  // The transcript that the last line names; empty when it names none.
  std::string transcript() const {
    const std::string line = lastErrorLine();
    if (!line.starts_with(kTranscriptLine)) {
      return "";
    }
    std::ifstream in(line.substr(kTranscriptLine.size()));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

// A board whose pings die: the run fails, and its transcript holds what support needs to see
// why, the board's own words first.
TEST_F(TranscriptOfARun, OfAFailedRunHoldsTheBoardsWordsTheVersionAndTheStatus) {
  update.scenario.installedInFlash = true;
  update.scenario.start = sim::Start::ubootPrompt;
  update.scenario.pingAlive.clear();
  // A board that gives up on the ping within the step's time, so that the failure quotes it (a
  // real one waits 25 s for an ARP answer).
  update.scenario.timing.arpTimeout = update.scenario.timing.pingTimeout / 2;
  const int status = update.run({"-board", "Zel"});
  ASSERT_NE(status, 0) << screen();

  EXPECT_THAT(lastErrorLine(),
              StartsWith(std::string(kTranscriptLine) +
                         (update.bundle.path() / "data" / "logs").string() + "/zelflash-"));
  const std::string text = transcript();
  // The failure on standard error quotes the board's line; the transcript has it as it came.
  EXPECT_THAT(update.terminal.errors.text(),
              HasSubstr("ping failed; host 192.168.1.10 is not alive"));
  EXPECT_THAT(
      text, testing::ContainsRegex("[0-9:.]+ board ping failed; host 192.168.1.10 is not alive\n"));
  EXPECT_THAT(text, testing::ContainsRegex("[0-9:.]+ sent  ping 192.168.1.10\\\\x0a\n"));
  for (const std::string& part :
       {std::string(" version ") + std::string(kVersion) + "\n",
        std::string("command line: zelflash -board Zel\n"), std::string("eth0: 192.168.1.10/24"),
        std::string("/dev/ttyACM0 USB 7f5a:"),
        std::string("addresses: server 192.168.1.10, board 192.168.1.24\n"),
        std::string(" avrdude "), std::string("stage flashing attempts\n"),
        std::string(" the flashing attempts failed\n"),
        std::string(" end: exit status ") + std::to_string(status) + ", after "}) {
    EXPECT_THAT(text, HasSubstr(part)) << text;
  }
}

// A successful run with the console after it: at -v 1 the line comes after success too, and
// nothing of the console is in the file, which says where the recording stopped.
TEST_F(TranscriptOfARun, StopsBeforeTheConsoleAndIsNamedAfterSuccessAtVerbosity1) {
  ASSERT_EQ(update.run({"-i", "-v", "1"}), 0) << screen();

  EXPECT_THAT(lastErrorLine(), StartsWith(std::string(kTranscriptLine))) << screen();
  const std::string text = transcript();
  EXPECT_THAT(text, HasSubstr(" recording stopped here: the interactive console begins"));
  EXPECT_THAT(text, HasSubstr(" out   All done! Enjoy your updated Zel\n"));
  EXPECT_THAT(text, HasSubstr(" the update is done\n"));
  // Both downloads, once each.
  EXPECT_EQ(std::ranges::count_if(test::linesOf(text),
                                  [](const std::string& line) {
                                    return line.find(" tftp  127.0.0.1:") != std::string::npos;
                                  }),
            2);
  EXPECT_THAT(text, HasSubstr(" end: exit status 0, after "));
  // The console's own line is on the screen, not in the file.
  EXPECT_THAT(screen(), HasSubstr("Exit by typing \"exit\""));
  EXPECT_THAT(text, Not(HasSubstr("Exit by typing")));
}

TEST_F(TranscriptOfARun, OfASuccessIsNotNamedAtTheDefaultVerbosity) {
  ASSERT_EQ(update.run({}), 0) << screen();
  EXPECT_THAT(update.terminal.errors.text(), Not(HasSubstr(std::string(kTranscriptLine))));
  EXPECT_EQ(
      std::distance(std::filesystem::directory_iterator(update.bundle.path() / "data" / "logs"),
                    std::filesystem::directory_iterator()),
      1);
}

}  // namespace
}  // namespace zel::e2e
