// The run's transcript on its own: how the board's text is written, which files are kept, its
// bound, where the recording stops, and where the file goes.
#include "driver/transcript.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "support/lines.h"
#include "support/program_folder.h"

namespace zel::driver {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

std::string contentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The file's lines without their time stamps ("12:34:56.789 ").
std::vector<std::string> untimedLines(const std::string& text) {
  std::vector<std::string> lines;
  static const RE2 stamp(R"(\d\d:\d\d:\d\d\.\d\d\d .*)");
  for (const std::string& line : test::linesOf(text)) {
    EXPECT_TRUE(RE2::FullMatch(line, stamp)) << line;
    lines.push_back(line.substr(std::min<std::size_t>(line.size(), 13)));
  }
  return lines;
}

class TranscriptTest : public ::testing::Test {
 protected:
  std::unique_ptr<Transcript> make(TranscriptLimits limits = {}) {
    auto made = Transcript::create(folder(), limits);
    EXPECT_TRUE(made) << made.error().text();
    return made ? std::move(*made) : nullptr;
  }
  fs::path folder() const { return scratch.path() / "data" / "logs"; }

  test::ProgramFolder scratch;  // a temporary folder, removed at the end
};

// What the board printed, piece by piece as the reader got it, and the lines that stand for it.
struct BoardCase {
  std::vector<std::string> pieces;
  std::vector<std::string> lines;
};

TEST_F(TranscriptTest, BoardLinesEndAtLineFeedsAndShowTheirControlsEscaped) {
  const std::vector<BoardCase> cases = {
      {{"U-Boot 1.1.4\r\n"}, {"board U-Boot 1.1.4"}},              // CR LF ends the line
      {{"Hit any ", "key\n\n"}, {"board Hit any key", "board "}},  // pieces; an empty line
      {{"50%\r100%\n"}, {"board 50%\\x0d100%"}},                   // a lone CR stays in it
      {{"\x1b]52;c;cm0gLXJmIH4=\x07\n"}, {"board \\x1b]52;c;cm0gLXJmIH4=\\x07"}},  // OSC 52
      {{"a\tb\x7f\n"}, {"board a\\x09b\\x7f"}},
      {{"\xe2\x80\xae"
        "evil\n"},
       {"board \\u202eevil"}},               // a bidirectional override
      {{"kestrel> "}, {"board kestrel> "}},  // a prompt: it comes before the send
  };
  for (const BoardCase& c : cases) {
    auto transcript = make();
    ASSERT_TRUE(transcript);
    for (const std::string& piece : c.pieces) {
      transcript->received(piece);
    }
    transcript->sent("printenv\n");
    ASSERT_TRUE(transcript->finish(1));
    const std::string text = contentOf(transcript->path());
    std::vector<std::string> dialogue;
    for (const std::string& line : untimedLines(text)) {
      if (line.starts_with("board") || line.starts_with("sent")) {
        dialogue.push_back(line);
      }
    }
    std::vector<std::string> wanted = c.lines;
    wanted.push_back("sent  printenv\\x0a");
    EXPECT_EQ(dialogue, wanted) << text;
    EXPECT_EQ(text.find_first_of(std::string("\x1b\x07\r\t\x7f", 5)), std::string::npos) << text;
    EXPECT_THAT(text, HasSubstr(" end: exit status 1, after "));
  }
}

// Transcripts in the folder from earlier runs: the newest 20 stay (the new ones among them), the
// others go, and no other file is touched. Runs that start in the same second get names of their
// own.
TEST_F(TranscriptTest, KeepsTheNewestTwentyAndTouchesNoOtherFile) {
  fs::create_directories(folder());
  for (int i = 0; i < 22; ++i) {
    std::ofstream(folder() / fmt::format("zelflash-20260101-0000{:02}.txt", i)) << "old";
  }
  for (const char* other : {"zelflash-notes.txt", "readme.log", "zelflash-20260101-000000.log"}) {
    std::ofstream(folder() / other) << "other";
  }
  std::set<fs::path> made;
  for (int i = 0; i < 3; ++i) {
    auto transcript = make();
    ASSERT_TRUE(transcript);
    made.insert(transcript->path());
  }
  EXPECT_EQ(made.size(), 3u);

  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder())) {
    left.insert(entry.path().filename().string());
  }
  std::set<std::string> wanted = {"zelflash-notes.txt", "readme.log",
                                  "zelflash-20260101-000000.log"};
  for (const fs::path& path : made) {
    wanted.insert(path.filename().string());
  }
  for (int i = 5; i < 22; ++i) {
    wanted.insert(fmt::format("zelflash-20260101-0000{:02}.txt", i));
  }
  EXPECT_EQ(left, wanted);
}

TEST_F(TranscriptTest, StopsRecordingAtItsBoundAndSaysSoButKeepsTheEnd) {
  auto transcript = make({.bytes = 20000});
  ASSERT_TRUE(transcript);
  const std::string line(99, 'x');
  for (int i = 0; i < 1000; ++i) {
    transcript->received(line + "\n");
  }
  transcript->note("after the bound");
  ASSERT_TRUE(transcript->finish(1));

  const std::string text = contentOf(transcript->path());
  EXPECT_LT(text.size(), 20000u + 1000u);
  EXPECT_THAT(text, HasSubstr("recording stopped here: this transcript reached its bound of 20000 "
                              "bytes"));
  EXPECT_THAT(text, HasSubstr(" after the bound\n"));
  EXPECT_THAT(text, HasSubstr(" end: exit status 1, after "));
}

// The console that follows the update is the user's: once the recording stops, neither what
// the program prints nor what the board says reaches the file, and the file says where it
// stopped.
TEST_F(TranscriptTest, NothingAfterTheRecordingStoppedReachesTheFile) {
  std::ostringstream outStream;
  std::ostringstream errStream;
  Output out(outStream);
  Output err(errStream);
  auto transcript = make();
  ASSERT_TRUE(transcript);
  transcript->recordOutputs(out, err);
  out.line("Flashing sysupgrade image");
  err.print("a prompt without its line end");
  transcript->stopRecording("the console begins");
  out.line("password: hunter2");
  transcript->received("root@zel:~# secret\n");
  transcript->toolLine("stdout", "late");
  ASSERT_TRUE(transcript->finish(0));

  const std::vector<std::string> lines = untimedLines(contentOf(transcript->path()));
  EXPECT_THAT(lines, testing::Contains("out   Flashing sysupgrade image"));
  EXPECT_THAT(lines, testing::Contains("err   a prompt without its line end"));
  EXPECT_THAT(lines,
              testing::Contains(testing::StartsWith("==    recording stopped here: the console")));
  for (const std::string& line : lines) {
    EXPECT_THAT(line,
                Not(testing::AnyOf(HasSubstr("hunter2"), HasSubstr("secret"), HasSubstr("late"))));
  }
  EXPECT_EQ(outStream.str(), "Flashing sysupgrade image\npassword: hunter2\n");
}

TEST_F(TranscriptTest, GoesToTheTemporaryFolderWhenTheDataFolderCannotTakeIt) {
  const fs::path temp = scratch.path() / "temp";
  TranscriptPlace place = openTranscript({}, temp);
  ASSERT_TRUE(place.transcript);
  EXPECT_EQ(place.transcript->path().parent_path(), temp / "zelflash-logs");
  EXPECT_EQ(place.line, "Transcript for support: " + place.transcript->path().string() +
                            " (in the temporary folder: this computer gives no user data folder)");

  // A file where the data folder should be.
  std::ofstream(scratch.path() / "blocked") << "a file";
  place = openTranscript(scratch.path() / "blocked", temp);
  ASSERT_TRUE(place.transcript);
  EXPECT_THAT(place.line,
              testing::MatchesRegex("Transcript for support: .*zelflash-logs.* \\(in the temporary "
                                    "folder: Create .*blocked.*logs: .*\\)"));

  EXPECT_FALSE(openTranscript({}, {}).transcript);
  EXPECT_EQ(openTranscript({}, {}).line, "");
  place = openTranscript(scratch.path() / "data", temp);
  EXPECT_EQ(place.line, "Transcript for support: " + place.transcript->path().string());
}

}  // namespace
}  // namespace zel::driver
