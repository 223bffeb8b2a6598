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

#include <gtest/gtest.h>
#include <sys/wait.h>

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
  EXPECT_NE(run.output.find("The update failed: attempt 4 of 4 failed at \"ping 192.168.1.10\": "
                            "U-Boot answered \"ping failed; host 192.168.1.10 is not alive\""),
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

#endif

}  // namespace
