// Interruptions in a real terminal: zelflash-sim under tmux, on a tmux server of the test's own,
// ended by Ctrl-C or a signal at a few stages of the update. Each time the program ends within a
// generous bound and is killed by that signal (the shell sees 128 + its number), avrdude does
// not outlive it, "Interrupted" stands on a row of its own, and the terminal is left in the
// mode it had before. Inside the bootloader's erase the half-written stop follows "Interrupted".
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>

#include "driver/run.h"
#include "e2e/tmux.h"
#include "flashing/flash_record.h"
#include "platform/interrupt.h"

namespace zel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using e2e::hasRow;
using e2e::kAnswerLimit;
using e2e::kUpdateLimit;
using e2e::readFile;
using e2e::runProgram;
using e2e::Tmux;
using e2e::waitUntil;

#ifdef ZELFLASH_SIM_PATH

// A process's state letter and parent from /proc/<pid>/stat; state 0 when there is no such
// process.
struct ProcState {
  char state = 0;
  int parent = -1;
};

ProcState procState(int pid) {
  const std::string stat = readFile(fs::path("/proc") / std::to_string(pid) / "stat");
  // "pid (name) S ppid ...": the name may hold blanks and parentheses, the last ')' ends it.
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 > stat.size()) {
    return {};
  }
  return {stat[close + 2], std::atoi(stat.c_str() + close + 4)};
}

// Running, sleeping or stopped: not ended. A zombie has ended; only its parent has not asked.
bool alive(int pid) {
  const char state = procState(pid).state;
  return state != 0 && state != 'Z' && state != 'X';
}

// A living child of `parent` whose name is `name`; -1 when there is none.
int childNamed(int parent, const std::string& name) {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    const std::string id = entry.path().filename().string();
    if (id.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const int pid = std::atoi(id.c_str());
    if (procState(pid).parent == parent && alive(pid) &&
        readFile(entry.path() / "comm") == name + "\n") {
      return pid;
    }
  }
  return -1;
}

// The terminal's settings as `stty -g` prints them.
std::string sttyOf(const std::string& tty) {
  return runProgram({"stty", "-g", "-F", tty}).out;
}

enum class Stage {
  avrdude,   // avrdude programs the sketch; the test holds it stopped, so it surely still runs
  download,  // the board downloads the bootloader image, the status line drawn
  erase,     // the board erases its bootloader's sectors, the status line drawn
  console,   // the interactive console, its terminal in raw mode
};

struct Case {
  const char* name;
  Stage stage;
  int signal;  // what ends the program
  // Typed as Ctrl-C in the window, so that the whole foreground process group gets SIGINT;
  // else sent to the program alone, as `kill` does.
  bool typed;
};

const Case kCases[] = {
    {"CtrlCWhileAvrdudeRuns", Stage::avrdude, SIGINT, true},
    {"TermToTheProgramAloneWhileAvrdudeRuns", Stage::avrdude, SIGTERM, false},
    {"CtrlCDuringADownload", Stage::download, SIGINT, true},
    {"CtrlCWhileTheBootloaderIsErased", Stage::erase, SIGINT, true},
    // In raw mode Ctrl-C is a key for the board; the window closing (SIGHUP) and SIGTERM end
    // the console.
    {"HangupInTheConsole", Stage::console, SIGHUP, false},
    {"TermInTheConsole", Stage::console, SIGTERM, false},
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class Interruption : public testing::TestWithParam<Case> {};

TEST_P(Interruption, EndsTheProgramAndLeavesNothingBehind) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "ThreadSanitizer's runtime holds a signal back until the thread it reached "
                  "enters a call that the runtime knows may block; read() is none of those";
#endif
  if (!fs::exists("/proc/self/stat")) {
    GTEST_SKIP() << "no /proc here (macOS): the processes' states and parents are read from it, "
                    "and the terminal's settings with GNU stty -F";
  }
  const Case& c = GetParam();
  Tmux tmux;
  // The program's temporary folder is the test's (Tmux::start); the bundle's folder in it must go
  // with the program.
  std::vector<std::string> argv = {ZELFLASH_SIM_PATH, "--sim-fast"};
  if (c.stage == Stage::download) {
    argv.push_back("--sim-tftp-block=8000");
  }
  if (c.stage == Stage::erase) {
    argv.push_back("--sim-erase=2000");  // 8 s for the bootloader's four sectors
  }
  if (c.stage == Stage::console) {
    argv.push_back("-i");
  }
  argv.insert(argv.end(), {"-serverip", "192.168.1.10", "-boardip", "192.168.1.24"});
  ASSERT_TRUE(tmux.start(argv));
  const int shell = std::atoi(tmux.display("#{pane_pid}").c_str());
  const std::string tty = tmux.display("#{pane_tty}");
  int program = -1;
  ASSERT_TRUE(
      waitUntil([&] { return (program = childNamed(shell, "zelflash-sim")) > 0; }, kAnswerLimit))
      << tmux.screen();

  int avrdude = -1;
  // Where the program fails to kill it, the avrdude held stopped would stay so.
  struct Leftover {
    const int& pid;
    ~Leftover() {
      if (pid > 0 && alive(pid)) {
        ::kill(pid, SIGKILL);
      }
    }
  } leftover{avrdude};
  switch (c.stage) {
    case Stage::avrdude: {
      // It runs for about a second: look often.
      const auto deadline = std::chrono::steady_clock::now() + kUpdateLimit;
      while ((avrdude = childNamed(program, "avrdude")) < 0 &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
      }
      ASSERT_GT(avrdude, 0) << tmux.screen();
      ASSERT_EQ(::kill(avrdude, SIGSTOP), 0);
      ASSERT_TRUE(waitUntil([&] { return procState(avrdude).state == 'T'; }, kAnswerLimit));
      break;
    }
    case Stage::download:
      ASSERT_TRUE(tmux.waitForScreen("downloading ", kUpdateLimit)) << tmux.screen();
      break;
    case Stage::erase:
      ASSERT_TRUE(tmux.waitForScreen("erasing flash (bootloader)", kUpdateLimit)) << tmux.screen();
      break;
    case Stage::console:
      // The console's banner, then raw mode on (or the mode restored at the end would prove
      // nothing). What the board prints meanwhile may come before the console has opened its
      // port, and be lost, as on a real board.
      ASSERT_TRUE(tmux.waitForScreen("Exit by typing \"exit\"", kUpdateLimit)) << tmux.screen();
      ASSERT_TRUE(
          waitUntil([&] { return sttyOf(tty) != readFile(tmux.dir() / "before"); }, kAnswerLimit))
          << tmux.screen();
      break;
  }

  const auto interrupted = std::chrono::steady_clock::now();
  if (c.typed) {
    tmux.type("", {"C-c"});
  } else {
    ASSERT_EQ(::kill(program, c.signal), 0);
  }
  const int status = tmux.waitForExit(kAnswerLimit);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - interrupted);
  RecordProperty("ended_after_ms", std::to_string(took.count()));

  // 130 whatever ended it, as on Windows; 3 while the bootloader may be half written.
  EXPECT_EQ(status,
            c.stage == Stage::erase ? driver::kStatusHalfWritten : platform::kInterruptedStatus)
      << tmux.screen();
  EXPECT_FALSE(alive(program));
  if (avrdude > 0) {
    EXPECT_FALSE(alive(avrdude)) << "avrdude " << avrdude << " outlived the program";
  }
  EXPECT_TRUE(hasRow(tmux.screen(), "Interrupted")) << tmux.screen();
  const auto shown = tmux.history();
  const auto line = std::find(shown.begin(), shown.end(), "Interrupted");
  const bool warned = line != shown.end() && line + 1 != shown.end() &&
                      line[1] == std::string(flashing::kHalfWrittenStop);
  EXPECT_EQ(warned, c.stage == Stage::erase) << tmux.screen();
  // After "Interrupted", always one line with what is left and the next step.
  ASSERT_TRUE(line != shown.end() && line + 1 != shown.end()) << tmux.screen();
  EXPECT_TRUE(line[1].find("run zelflash again") != std::string::npos ||
              line[1].find("nothing is left to do") != std::string::npos)
      << line[1];
  // The status line was taken away first: no row of it is left on the screen.
  for (const std::string& row : shown) {
    EXPECT_FALSE(row.starts_with("downloading ") || row.starts_with("erasing flash"))
        << row << "\n"
        << tmux.screen();
  }
  // zelflash-sim's bundle folder goes too, a moment after the program: nobody asked to keep it.
  EXPECT_TRUE(waitUntil(
      [&] {
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(tmux.dir(), ignored)) {
          if (entry.path().filename().string().starts_with("zelflash-sim-")) {
            return false;
          }
        }
        return true;
      },
      kAnswerLimit))
      << "the bundle folder is left in " << tmux.dir();
  const std::string before = readFile(tmux.dir() / "before");
  EXPECT_NE(before, "");
  EXPECT_EQ(readFile(tmux.dir() / "after"), before);
}

INSTANTIATE_TEST_SUITE_P(AtEachStage, Interruption, testing::ValuesIn(kCases),
                         [](const auto& param) { return std::string(param.param.name); });

#endif

}  // namespace
}  // namespace zel
