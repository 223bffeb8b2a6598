// The status line in a real terminal: zelflash-sim on a slowed board under tmux, on a tmux server
// of the test's own. While the board downloads, erases and writes, the cursor's row says so; at
// the end the window's whole transcript holds the update's lines exactly as a run without a
// terminal prints them, and nothing of a status line.
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/jthread.h"
#include "e2e/tmux.h"

namespace zel {
namespace {

using namespace std::chrono_literals;
using e2e::Finished;
using e2e::kUpdateLimit;
using e2e::rows;
using e2e::runProgram;
using e2e::Tmux;
using e2e::waitUntil;

#ifdef ZELFLASH_SIM_PATH

// An update of the old board with every step the status line shows slowed to seconds: the
// system image (434180 bytes) downloads in about 2.4 s and takes 7 sectors to erase and to write,
// at 300 ms each.
std::vector<std::string> slowRun() {
  return {ZELFLASH_SIM_PATH, "--sim-fast",      "--sim-tftp-block=8000",
          "--sim-erase=300", "--sim-write=300", "-serverip",
          "192.168.1.10",    "-boardip",        "192.168.1.24"};
}

// `line` with what differs from run to run put the same way: the bundle's temporary folder and
// the microcontroller bootloader's pseudo-terminal. Trailing blanks are cut, as a terminal's
// transcript has none.
std::string comparable(std::string line) {
  for (std::string_view prefix : {"zelflash-sim-", "/dev/pts/"}) {
    for (auto at = line.find(prefix); at != std::string::npos; at = line.find(prefix, at + 1)) {
      auto end = line.find_first_of("/ ", at + prefix.size());
      line.replace(at + prefix.size(), end == std::string::npos ? end : end - at - prefix.size(),
                   "*");
    }
  }
  return line.erase(line.find_last_not_of(' ') + 1);
}

std::vector<std::string> comparableLines(const std::string& text) {
  std::vector<std::string> lines;
  for (const auto& row : rows(text)) {
    lines.push_back(comparable(row));
  }
  return lines;
}

TEST(StatusLineInATerminal, ShowsTheBoardsWorkAndLeavesTheTranscriptAsWithoutATerminal) {
  Tmux tmux;
  // The same update with no terminal at all, meanwhile, with the same temporary folder: its
  // standard output and error together are the lines the window must show, in that order.
  Finished plain;
  zel::JThread reference([&plain, dir = tmux.dir().string()] {
    std::vector<std::string> argv = {"env", "TMPDIR=" + dir, "sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
    for (const auto& a : slowRun()) {
      argv.push_back(a);
    }
    plain = runProgram(argv, kUpdateLimit);
  });

  ASSERT_TRUE(tmux.start(slowRun()));
  // The row the cursor is on, where the status line is drawn.
  auto cursorRowMatches = [&](const std::string& pattern) {
    const std::vector<std::string> shown = rows(tmux.screen());
    const int row = tmux.cursor().second;
    return row >= 0 && static_cast<std::size_t>(row) < shown.size() &&
           ::testing::Matches(::testing::MatchesRegex(pattern))(shown[row]);
  };
  const struct {
    const char* moment;
    std::string pattern;
  } moments[] = {
      {"the system image's download",
       R"(downloading [0-9]+ of 434180 bytes \([0-9]+%\), [0-9]+\.[0-9] KiB/s: ledezel-.*)"},
      {"its erase, a second in", R"(erasing flash \(system image\): [1-9] s, time-out 90 s)"},
      {"its write, a second in", R"(writing flash \(system image\): [1-9] s, time-out 90 s)"},
  };
  for (const auto& m : moments) {
    ASSERT_TRUE(waitUntil([&] { return cursorRowMatches(m.pattern); }, kUpdateLimit))
        << m.moment << "\n"
        << tmux.screen();
  }

  ASSERT_EQ(tmux.waitForExit(kUpdateLimit), 0) << tmux.screen();
  reference.join();
  ASSERT_EQ(plain.status, 0) << plain.out;
  std::vector<std::string> transcript;
  for (const auto& row : tmux.history()) {
    if (!row.starts_with("Pane is dead")) {
      transcript.push_back(comparable(row));
    }
  }
  while (!transcript.empty() && transcript.back().empty()) {
    transcript.pop_back();
  }
  EXPECT_EQ(transcript, comparableLines(plain.out));
}

#endif

}  // namespace
}  // namespace zel
