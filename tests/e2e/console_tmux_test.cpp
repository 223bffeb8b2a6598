// The interactive console in a real terminal: zelflash-sim -i under tmux, on a tmux server of
// the test's own; and the console with standard input that is no terminal.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/tmux.h"

namespace zel {
namespace {

using namespace std::chrono_literals;
using e2e::Finished;
using e2e::hasRow;
using e2e::kAnswerLimit;
using e2e::kUpdateLimit;
using e2e::readFile;
using e2e::rows;
using e2e::runProgram;
using e2e::Tmux;
using e2e::waitUntil;

constexpr std::string_view kBanner =
    "This is a serial terminal on your Zel; feel free to explore it\n"
    "Exit by typing \"exit\"\n";

#ifdef ZELFLASH_SIM_PATH

// The simulated update with the console at its end; the addresses given, so nothing is asked.
std::vector<std::string> consoleRun() {
  return {ZELFLASH_SIM_PATH, "--sim-fast", "-i",          "-serverip",
          "192.168.1.10",    "-boardip",   "192.168.1.24"};
}

constexpr std::string_view kActivate = "Please press Enter to activate this console.";
constexpr std::string_view kPrompt = "root@Zel:~#";  // the screen shows no trailing blank

TEST(ConsoleInATerminal, TheUserWorksOnTheBoardAndLeaves) {
  Tmux tmux;
  ASSERT_TRUE(tmux.start(consoleRun()));
  ASSERT_TRUE(tmux.waitForScreen("Exit by typing \"exit\"", kUpdateLimit)) << tmux.screen();
  // The board boots the new system into the console.
  ASSERT_TRUE(tmux.waitForScreen(std::string(kActivate))) << tmux.screen();
  tmux.type("", {"Enter"});
  ASSERT_TRUE(tmux.waitForScreen(std::string(kPrompt))) << tmux.screen();

  // A command reaches the board's shell, and its answer shows.
  tmux.type("echo zel-console-check", {"Enter"});
  ASSERT_TRUE(waitUntil([&] { return hasRow(tmux.screen(), "zel-console-check"); }, kAnswerLimit))
      << tmux.screen();

  // The board reboots a moment after the command and prints its whole boot while a line is
  // half typed: the boot goes above it, and the line stays, with the cursor at its end.
  tmux.type("reboot", {"Enter"});
  tmux.type("echo par");
  auto lineBelowTheBoot = [&] {
    auto r = rows(tmux.screen());
    return r.size() >= 2 && r[r.size() - 2] == kActivate && r.back() == "echo par";
  };
  ASSERT_TRUE(waitUntil(lineBelowTheBoot, kAnswerLimit)) << tmux.screen();
  const auto [column, row] = tmux.cursor();
  EXPECT_EQ(column, 8);
  EXPECT_EQ(row, static_cast<int>(rows(tmux.screen()).size()) - 1);

  // The rest of the line is typed on; the board gets it whole and echoes it.
  tmux.type("tial", {"Enter"});
  ASSERT_TRUE(waitUntil([&] { return hasRow(tmux.screen(), "echo partial"); }, kAnswerLimit))
      << tmux.screen();

  tmux.type("exit", {"Enter"});
  EXPECT_EQ(tmux.waitForExit(), 0) << tmux.screen();
  const std::string before = readFile(tmux.dir() / "before");
  EXPECT_NE(before, "");
  EXPECT_EQ(readFile(tmux.dir() / "after"), before);
}

TEST(ConsoleWithoutATerminal, ReturnsRightAfterTheBanner) {
  // In a temporary folder of its own (the bundle's, and the log files the run writes there),
  // removed with the test's, as the runs under tmux have.
  const Tmux folder;
  std::vector<std::string> argv = {"env", "TMPDIR=" + folder.dir().string()};
  for (const std::string& a : consoleRun()) {
    argv.push_back(a);
  }
  Finished run = runProgram(argv, kUpdateLimit);
  EXPECT_EQ(run.status, 0);
  ASSERT_GE(run.out.size(), kBanner.size()) << run.out;
  EXPECT_EQ(run.out.substr(run.out.size() - kBanner.size()), kBanner) << run.out;
}

#endif

}  // namespace
}  // namespace zel
