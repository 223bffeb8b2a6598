// zelflash-sim as a person runs it: the real driver on the simulated board, in its own process.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>
#include <sys/wait.h>

namespace {

#ifdef ZELFLASH_SIM_PATH

struct SimRun {
  int status = -1;
  std::string output;  // standard output and error together
};

SimRun runSim(const std::string& arguments) {
  SimRun run;
  std::string command = std::string(ZELFLASH_SIM_PATH) + " " + arguments + " </dev/null 2>&1";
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

// A board at its bootloader's prompt is never asked for the button: its bootloader is written
// again from that prompt.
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

TEST(ZelflashSim, PassesZelflashOptionsToTheDriver) {
  SimRun run = runSim("--sim-fast -h");
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.output.find("Flash bootloader too (danger zone)"), std::string::npos) << run.output;
}

#endif

}  // namespace
