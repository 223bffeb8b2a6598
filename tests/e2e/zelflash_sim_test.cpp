// zelflash-sim as a person runs it: the real driver on the simulated board, in its own process.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

#ifdef ZELFLASH_SIM_PATH

struct SimRun {
  int status = -1;
  std::string output;  // standard output and error together
};

// Runs zelflash-sim with `arguments` in a temporary folder of its own, removed again: the
// simulated board's bundle and the log files that a run writes in the system's temporary folder
// go there.
SimRun runSim(const std::string& arguments) {
  SimRun run;
  std::string dir = (std::filesystem::temp_directory_path() / "zelflash-sim-run-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return run;
  }
  struct Removed {
    std::string dir;
    ~Removed() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  } removed{dir};
  const std::string command =
      "TMPDIR=" + dir + " " + std::string(ZELFLASH_SIM_PATH) + " " + arguments + " </dev/null 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) {
    return run;
  }
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    run.output.append(buffer, n);
  }
  int raw = ::pclose(pipe);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

TEST(ZelflashSim, UpdatesAnOldBoardFromStartToEnd) {
  SimRun run = runSim("--sim-fast");
  EXPECT_EQ(run.status, 0) << run.output;
  for (const char* line :
       {"Found port: /dev/ttyACM0\n", "Using it\n", "Found upload port:  /dev/ttyACM1\n",
        "Rebooting the board\n", "Old ZEL detected\n", "Got shell: ab12\n", "Flashing Bootloader\n",
        "Flashing sysupgrade image\n", "All done! Enjoy your updated Zel\n"}) {
    EXPECT_NE(run.output.find(line), std::string::npos) << line << run.output;
  }
}

// The board gives no shell; the simulated user presses the reset button once the update asks.
class ZelflashSimAsks : public ::testing::TestWithParam<const char*> {};

TEST_P(ZelflashSimAsks, ForTheResetButtonAndTheUpdateCompletes) {
  SimRun run = runSim(std::string("--sim-fast ") + GetParam());
  EXPECT_EQ(run.status, 0) << run.output;
  for (const char* line : {"Reboot the board using ZEL RST button\n", "Old ZEL detected\n",
                           "Flashing Bootloader\n", "All done! Enjoy your updated Zel\n"}) {
    EXPECT_NE(run.output.find(line), std::string::npos) << line << run.output;
  }
  EXPECT_EQ(run.output.find("Rebooting the board\n"), std::string::npos) << run.output;
}

INSTANTIATE_TEST_SUITE_P(Boards, ZelflashSimAsks, ::testing::Values("--sim-silent"),
                         [](const auto& param) { return std::string(param.param + 6); });

// A board at an old bootloader's prompt is never asked for the button: its bootloader region is
// read back and, being another, the old bootloader is replaced from that prompt.
TEST(ZelflashSim, BoardAtTheBootloaderPromptIsNotAskedForTheResetButton) {
  SimRun run = runSim("--sim-fast --sim-uboot");
  EXPECT_EQ(run.status, 0) << run.output;
  // An old bootloader's prompt: its region read back differs, so it is replaced from there.
  for (const char* line : {"The board waits at its bootloader prompt ab12>; going on from there.\n",
                           "Flashing Bootloader\n", "All done! Enjoy your updated Zel\n"}) {
    EXPECT_NE(run.output.find(line), std::string::npos) << line << run.output;
  }
  EXPECT_EQ(run.output.find("Reboot the board using ZEL RST button"), std::string::npos)
      << run.output;
}

// A board left at the current bootloader's prompt (by any earlier run that failed) is updated
// without its bootloader or its environment being written again; a dead ping there fails the
// attempts without a word of a half-written bootloader.
TEST(ZelflashSim, CurrentBootloaderAtItsPromptIsNotWrittenAgain) {
  SimRun run = runSim("--sim-fast --sim-installed --sim-uboot");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("The board waits at its bootloader prompt kestrel>; going on from "
                            "there.\n"),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("All done! Enjoy your updated Zel\n"), std::string::npos) << run.output;
  for (const char* absent : {"Flashing Bootloader", "writing the bootloader again",
                             "Reboot the board using ZEL RST button"}) {
    EXPECT_EQ(run.output.find(absent), std::string::npos) << absent << run.output;
  }
}

TEST(ZelflashSim, DeadPingAtThePromptIsNoHalfWrittenBootloader) {
  SimRun run = runSim("--sim-fast --sim-installed --sim-uboot --sim-ping-dead");
  EXPECT_EQ(run.status, 1) << run.output;
  // Four attempts with the host's one address, and the last one's cause: not discovery's line.
  // The board's ARP outlasts the ping's step: the step runs out, and a Ctrl-C stops the ping.
  EXPECT_NE(run.output.find("The update failed: attempt 4 of 4 failed at \"ping 192.168.1.10\": "
                            "expect: timer expired"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(run.output.find("Could not get your IP address"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("half written"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("Flashing Bootloader"), std::string::npos) << run.output;
}

// The bundle's folder in zelflash-sim's temporary folder `dir`, as long as one is there: a watcher
// removes it a moment after the program has ended.
std::vector<std::filesystem::path> bundlesIn(const std::string& dir) {
  std::vector<std::filesystem::path> found;
  for (int i = 0; i < 100; ++i) {
    found.clear();
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ignored)) {
      if (entry.path().filename().string().starts_with("zelflash-sim-")) {
        found.push_back(entry.path());
      }
    }
    if (found.empty()) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return found;
}

// The bundle's folder goes when the program ends, unless --sim-keep asks to keep it; then its
// name is the last line. (After an interruption too: e2e/interrupt_tmux_test.cpp.)
TEST(ZelflashSim, KeepsItsFolderOnlyWhenAsked) {
  for (const bool keep : {false, true}) {
    std::string dir =
        (std::filesystem::temp_directory_path() / "zelflash-sim-keep-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    const std::string command = "TMPDIR=" + dir + " " + std::string(ZELFLASH_SIM_PATH) +
                                (keep ? " --sim-keep" : "") + " -h </dev/null >/dev/null 2>" + dir +
                                "/err";
    const int raw = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 2) << keep;
    const auto left = bundlesIn(dir);
    EXPECT_EQ(left.size(), keep ? 1u : 0u) << keep;
    if (keep && left.size() == 1) {
      EXPECT_TRUE(std::filesystem::exists(left[0] / "tftp")) << left[0];
      std::ifstream err(dir + "/err");
      std::stringstream text;
      text << err.rdbuf();
      EXPECT_NE(text.str().find("zelflash-sim: the folder stays: " + left[0].string() + "\n"),
                std::string::npos)
          << text.str();
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
}

TEST(ZelflashSim, PassesZelflashOptionsToTheDriver) {
  SimRun run = runSim("--sim-fast -h");
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.output.find("Flash bootloader too (danger zone)"), std::string::npos) << run.output;
}

// zelflash-sim --help lists its own switches, then zelflash's options.
TEST(ZelflashSim, HelpListsItsSwitches) {
  SimRun run = runSim("--help");
  for (const char* option :
       {"--sim-board-serve=SOCKET", "--sim-board-at=SOCKET", "--sim-board-state=SOCKET",
        "Linux only", "--sim-data=DIR", "--sim-user-reset=MS", "--sim-serial=TEXT",
        "--sim-board-name=NAME", "--sim-no-crc32", "--sim-old-no-crc32", "--sim-corrupt-write=N",
        "--sim-flash-ignores-console", "--sim-fast", "Flash bootloader too (danger zone)"}) {
    EXPECT_NE(run.output.find(option), std::string::npos) << option << run.output;
  }
}

#ifdef __linux__

// zelflash-sim with `args` in a process of the test's own, its output into `log`, its bundle in
// `tmp`.
pid_t startSim(const std::vector<std::string>& args, const std::filesystem::path& log,
               const std::filesystem::path& tmp) {
  std::vector<std::string> all = {ZELFLASH_SIM_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  const std::string tmpdir = "TMPDIR=" + tmp.string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::putenv(const_cast<char*>(tmpdir.c_str()));
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

std::string contentOf(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The board in a process of its own goes on when zelflash is killed, as a real board does: a
// SIGKILL of the update in the middle of the bootloader's erase leaves the board erasing, and
// --sim-board-state reads that from it; the note for the next run stays in the data folder given.
TEST(ZelflashSimTwoProcesses, AKilledUpdateLeavesTheBoardErasing) {
  std::string made = (std::filesystem::temp_directory_path() / "zelflash-sim-two-XXXXXX").string();
  ASSERT_NE(::mkdtemp(made.data()), nullptr);
  const std::filesystem::path dir = made;
  struct Removed {
    std::filesystem::path dir;
    ~Removed() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  } removed{dir};
  const std::filesystem::path socket = dir / "board.sock";
  const std::filesystem::path data = dir / "data";
  auto state = [&] { return runSim("--sim-board-state=" + socket.string()).output; };

  // Each of the bootloader's four sectors takes 2 s to erase.
  const pid_t board =
      startSim({"--sim-board-serve=" + socket.string(), "--sim-fast", "--sim-erase=2000"},
               dir / "board.log", dir);
  ASSERT_GT(board, 0);
  for (int i = 0; i < 300 && !std::filesystem::exists(socket); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(std::filesystem::exists(socket)) << contentOf(dir / "board.log");
  EXPECT_NE(state().find("bootloader=old\nsystem=old\nenvironment=saved\nboard=Zel\nboots=yes\n"
                         "repeats=0\nbricked=no\nbusy=none\n"),
            std::string::npos)
      << state();

  const pid_t update =
      startSim({"--sim-board-at=" + socket.string(), "--sim-fast", "--sim-data=" + data.string()},
               dir / "update.log", dir);
  ASSERT_GT(update, 0);
  std::string seen;
  for (int i = 0; i < 1200 && seen.find("busy=erase") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    seen = state();
  }
  ASSERT_NE(seen.find("busy=erase"), std::string::npos) << contentOf(dir / "update.log");
  ASSERT_EQ(::kill(update, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(update, &status, 0), update);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  const std::string after = state();
  EXPECT_NE(after.find("busy=erase\n"), std::string::npos) << after;
  EXPECT_NE(after.find("bricked=no\n"), std::string::npos) << after;
  EXPECT_EQ(::waitpid(board, &status, WNOHANG), 0) << "the board's process ended with the update";
  // The note that the run wrote before the erase, where it was told to keep it: the board's
  // serial number, ZEL0000001, in hex.
  EXPECT_TRUE(std::filesystem::exists(data / "flash-note-5a454c30303030303031.txt"))
      << contentOf(dir / "update.log");

  ASSERT_EQ(::kill(board, SIGTERM), 0);
  ASSERT_EQ(::waitpid(board, &status, 0), board);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << contentOf(dir / "board.log");
  EXPECT_FALSE(std::filesystem::exists(socket));
}

#endif

#endif

}  // namespace
