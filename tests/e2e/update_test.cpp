// Whole updates in process: the real driver, file server, expect engine and avrdude against the
// simulated board, checked by what the user sees, the exit status and the board's flash.
#include <algorithm>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/jthread.h"
#include "e2e/update_fixture.h"
#include "e2e/update_harness.h"
#include "upload/upload.h"

namespace zel::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::uint32_t kBootloaderAt = 0x9f000000;
constexpr std::uint32_t kBootloaderRegion = 0x40000;
constexpr std::uint32_t kSystemAt = 0x9f050000;

const std::string kResetButton = "Reboot the board using ZEL RST button";

class UpdateTest : public UpdateFixture {
 protected:
  void expectSystemImageWritten() {
    EXPECT_TRUE(update.flashAt(kSystemAt, update.bundle.systemImage().size()) ==
                update.bundle.systemImage())
        << "the system image at 0x9f050000";
  }
  void expectBootloaderWritten(const std::string& board) {
    auto region = update.flashAt(kBootloaderAt, kBootloaderRegion);
    const auto& image = update.bundle.bootloaderImage();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), region.begin()))
        << "the bootloader image at 0x9f000000";
    EXPECT_TRUE(std::all_of(region.begin() + static_cast<std::ptrdiff_t>(image.size()),
                            region.end(), [](std::uint8_t b) { return b == 0xff; }))
        << "the rest of the bootloader's sectors erased";
    const auto env = update.board->savedEnvironment();
    ASSERT_TRUE(env.has_value()) << "an environment saved";
    EXPECT_EQ(env->at("board"), board);
    // Saved by the installed bootloader from its own defaults: the old environment was erased.
    const auto& defaults = update.scenario.installedBuild.defaultEnvironment;
    ASSERT_NE(defaults.at("ethaddr"), update.scenario.oldBuild.defaultEnvironment.at("ethaddr"));
    EXPECT_EQ(env->at("ethaddr"), defaults.at("ethaddr"));
    EXPECT_EQ(update.board->bootloaderKind(), sim::Board::BootloaderKind::installed);
  }
  void expectBootloaderUntouched() {
    EXPECT_TRUE(update.flashAt(kBootloaderAt, 0x50000) ==
                update.flashBeforeAt(kBootloaderAt, 0x50000))
        << "bootloader and environment as they were";
    EXPECT_THAT(update.board->received(), Not(HasSubstr("erase 0x9f000000")));
  }
};

TEST_F(UpdateTest, InstalledBootloaderAtLinuxShell) {
  update.scenario.installedInFlash = true;

  EXPECT_EQ(update.run({}), 0) << screen();

  EXPECT_TRUE(inOrder(lines(), {"Rebooting the board", "Using stop command: hover",
                                "Got shell: kestrel", "Setting up IP addresses",
                                "Flashing sysupgrade image", "All done! Enjoy your updated Zel"}))
      << screen();
  EXPECT_THAT(lines(), Not(Contains("Flashing Bootloader")));
  EXPECT_THAT(lines(), Not(Contains(HasSubstr("fwShell: "))));
  expectSystemImageWritten();
  expectBootloaderUntouched();
}

TEST_F(UpdateTest, OldBootloaderIsReplacedThenTheSystemImage) {
  EXPECT_EQ(update.run({}), 0) << screen();

  EXPECT_TRUE(inOrder(lines(), {"Rebooting the board", "Old ZEL detected",
                                "Using stop command: ", "Got shell: ab12", "fwShell: ab12",
                                "Flashing Bootloader", "Setting up IP addresses",
                                "Flashing sysupgrade image", "All done! Enjoy your updated Zel"}))
      << screen();
  expectBootloaderWritten("Zel");
  expectSystemImageWritten();
}

TEST_F(UpdateTest, BootloaderOptionReplacesTheInstalledOneToo) {
  update.scenario.installedInFlash = true;

  EXPECT_EQ(update.run({"-bl"}), 0) << screen();

  EXPECT_TRUE(inOrder(lines(), {"Got shell: kestrel", "Flashing Bootloader",
                                "Setting up IP addresses", "All done! Enjoy your updated Zel"}))
      << screen();
  EXPECT_THAT(update.board->received(), HasSubstr("erase 0x9f000000 +0x40000"));
  expectBootloaderWritten("Zel");
  expectSystemImageWritten();
}

TEST_F(UpdateTest, SilentBoardWaitsForTheResetButton) {
  update.scenario.installedInFlash = true;
  update.scenario.start = sim::Start::silent;

  // The user presses the button once asked to.
  const int status = update.run({}, [this](sim::Board& board, zel::StopToken stop) {
    if (update.terminal.screen.waitForLine(kResetButton, std::chrono::steady_clock::now() + 60s,
                                           stop)) {
      board.pressReset();
    }
  });

  EXPECT_EQ(status, 0) << screen();
  EXPECT_TRUE(inOrder(lines(), {kResetButton, "Using stop command: hover", "Got shell: kestrel",
                                "All done! Enjoy your updated Zel"}))
      << screen();
  EXPECT_THAT(update.board->received(), Not(HasSubstr("reboot -f")));
  expectSystemImageWritten();
}

// A board that gives no shell, with the user at its reset button: pressed once asked for, the
// update goes on from the countdown to the end. (A board at its bootloader's prompt is not asked:
// half_written_test.cpp.)
class AskedForTheButton : public UpdateTest, public ::testing::WithParamInterface<sim::Start> {};

TEST_P(AskedForTheButton, TheUserPressesItAndTheUpdateCompletes) {
  update.scenario.start = GetParam();
  update.scenario.userResetDelay = std::chrono::milliseconds(300);

  EXPECT_EQ(update.run({}), 0) << screen();

  const auto printed = lines();
  EXPECT_TRUE(inOrder(printed, {kResetButton, "Old ZEL detected", "Got shell: ab12",
                                "Flashing Bootloader", "All done! Enjoy your updated Zel"}))
      << screen();
  EXPECT_EQ(std::count(printed.begin(), printed.end(), kResetButton), 1) << screen();
  EXPECT_THAT(printed, Not(Contains("Rebooting the board"))) << "no shell came up first";
  EXPECT_THAT(update.board->received(), Not(HasSubstr("reboot -f")));
  expectBootloaderWritten("Zel");
  expectSystemImageWritten();
}

INSTANTIATE_TEST_SUITE_P(Boards, AskedForTheButton, ::testing::Values(sim::Start::silent),
                         ::testing::PrintToStringParamName());

TEST_F(UpdateTest, FailedPingMovesToTheHostsNextAddress) {
  update.scenario.installedInFlash = true;
  // A board that gives up on the ping within the step's time. A real one waits 25 s for an ARP
  // answer, longer than the step: the next address's "setenv serverip" then reaches it while the
  // ping still runs and is lost, and the next attempt pings the old address again.
  update.scenario.timing.arpTimeout = update.scenario.timing.pingTimeout / 2;
  update.interfaces.entries = {
      {{"eth0", true, false}, {test::address("10.0.0.5/24")}},  // not the board's network
      {{"eth1", true, false}, {test::address("192.168.1.10/24")}},
  };

  EXPECT_EQ(update.run({}), 0) << screen();

  const std::string received = update.board->received();
  const auto first = received.find("ping 10.0.0.5\n");
  const auto second = received.find("ping 192.168.1.10\n");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_THAT(received, HasSubstr("setenv ipaddr 192.168.1.24\n"));
  EXPECT_EQ(lines().back(), "All done! Enjoy your updated Zel");
  expectSystemImageWritten();
  // The failed ping's hint, on standard error only.
  EXPECT_EQ(update.terminal.errors.text(),
            "hint: the board at 10.0.0.24 got no answer to its ping from this computer at "
            "10.0.0.5 (it said \"ping failed; host 10.0.0.5 is not alive\"): check the cable, "
            "that both are on one network, and that no firewall here drops pings.\n");
  EXPECT_THAT(update.terminal.screen.text(), Not(HasSubstr("hint:")));
}

// Slow: the bootloader's download check waits its 30 s. The file server sent the whole image,
// and its journal says so on standard error; the host has no other address, so the run ends.
TEST_F(UpdateTest, WrongDownloadSizeIsExplainedFromTheServersSide) {
  update.scenario.downloadSizeError = -1;
  const std::string size = std::to_string(update.bundle.bootloaderImage().size());
  // The simulated board's downloads come from loopback: that is its address here.
  EXPECT_EQ(update.run({"-serverip=192.168.1.10", "-boardip=127.0.0.1"}), 1) << screen();

  EXPECT_EQ(update.terminal.errors.text(),
            "hint: the file server sent all " + size + " bytes of " +
                std::string(flashing::kBootloaderImageName) +
                " and the board acknowledged them, but its report did not show \"Bytes "
                "transferred = " +
                size + "\".\n");
  EXPECT_TRUE(inOrder(lines(), {"Using user provided 192.168.1.10 as server address and 127.0.0.1 "
                                "as board address",
                                "Flashing Bootloader", size + " bytes sent", timedOutLine(30s),
                                "Could not get your IP address, check your network connection"}))
      << screen();
  EXPECT_EQ(lines().back(), "Could not get your IP address, check your network connection");
  EXPECT_THAT(update.terminal.screen.text(), Not(HasSubstr("hint:")));
  expectBootloaderUntouched();
}

TEST_F(UpdateTest, BoardOptionNamesTheBoardInTheMessageAndOnTheBoard) {
  EXPECT_EQ(update.run({"-board=Kite"}), 0) << screen();

  EXPECT_EQ(lines().back(), "All done! Enjoy your updated Kite");
  expectBootloaderWritten("Kite");
  expectSystemImageWritten();
}

// A wrong file beside the program stops the update before anything else: nothing reaches the
// board (not even the microcontroller's touch, let alone avrdude), and nothing is printed on
// standard output (the file server and the addresses come later).
TEST_F(UpdateTest, AWrongFileStopsTheUpdateBeforeTheBoardIsTouched) {
  using Spoil = std::function<void(const sim::Bundle&)>;
  const std::string bootloader(flashing::kBootloaderImageName);
  const std::string system(flashing::kSystemImageName);
  const struct {
    const char* what;
    Spoil spoil;
    std::vector<std::string> says;
  } cases[] = {
      {"the system image missing",
       [](const sim::Bundle& b) { fs::remove(b.path() / "tftp" / flashing::kSystemImageName); },
       {system, "not found in folder"}},
      {"the system image empty",
       [](const sim::Bundle& b) { writeFile(b.path() / "tftp" / flashing::kSystemImageName, {}); },
       {system, "is empty"}},
      // A plausible slip: a copy of the system image in place of the bootloader.
      {"the system image as the bootloader",
       [](const sim::Bundle& b) {
         writeFile(b.path() / "tftp" / flashing::kBootloaderImageName, b.systemImage());
       },
       {bootloader,
        "is 434180 bytes, more than the bootloader's region of 262144 bytes (0x40000)"}},
      {"a bootloader padded to 1 MiB",
       [](const sim::Bundle& b) {
         auto padded = b.bootloaderImage();
         padded.resize(1 << 20, 0);
         writeFile(b.path() / "tftp" / flashing::kBootloaderImageName, padded);
       },
       {bootloader, "is 1048576 bytes, more than the bootloader's region"}},
      {"avrdude.conf missing",
       [](const sim::Bundle& b) { fs::remove(b.path() / "avr" / "etc" / "avrdude.conf"); },
       {"avrdude's configuration file ", "/avr/etc/avrdude.conf not found"}},
      {"the sketch missing",
       [](const sim::Bundle& b) { fs::remove(b.path() / "avr" / "ZelSerialTerminal.kst.hex"); },
       {"The serial-terminal sketch ", "/avr/ZelSerialTerminal.kst.hex not found"}},
  };
  for (const auto& c : cases) {
    Update spoilt;
    spoilt.scenario.installedInFlash = true;
    c.spoil(spoilt.bundle);

    EXPECT_EQ(spoilt.run({"-bl"}), 1) << c.what;

    const std::string errors = spoilt.terminal.errors.text();
    for (const auto& text : c.says) {
      EXPECT_THAT(errors, HasSubstr(text)) << c.what;
    }
    EXPECT_THAT(errors, HasSubstr(spoilt.bundle.path().string())) << c.what;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    EXPECT_EQ(spoilt.terminal.screen.text(), "") << c.what;
    EXPECT_EQ(spoilt.board->received(), "") << c.what << ": nothing typed on the board's console";
    EXPECT_TRUE(spoilt.board->sketchFlash() == spoilt.sketchBefore) << c.what;
    EXPECT_TRUE(spoilt.board->flash() == spoilt.flashBefore) << c.what;
  }
}

// avrdude that fails on a configuration it cannot read: the stop keeps its first line and shows
// avrdude's last lines under it, the configuration named among them.
TEST_F(UpdateTest, AvrdudesOwnWordsComeWithItsFailure) {
  const fs::path configuration = update.bundle.path() / "avr" / "etc" / "avrdude.conf";
  std::ofstream(configuration) << "this is no configuration\n";

  EXPECT_EQ(update.run({}), 1) << screen();

  const auto errors = test::linesOf(update.terminal.errors.text());
  ASSERT_GE(errors.size(), 2u) << screen();
  EXPECT_THAT(errors[0], EndsWith(" Executing command: exit status 1"));
  EXPECT_LE(errors.size(), 1 + upload::kToolLinesShown);
  EXPECT_THAT(std::vector<std::string>(errors.begin() + 1, errors.end()),
              Contains(HasSubstr(configuration.string())))
      << screen();
  EXPECT_EQ(update.board->received(), "") << "nothing typed on the board's console";
}

// Four attempts that each wait 5 s for a shell and 20 s for a banner that never comes (at the
// tests' pace, a tenth as long).
TEST_F(UpdateTest, FourFailedAttemptsOpenTheConsoleWithoutTheOption) {
  update.scenario.start = sim::Start::silent;  // and nobody presses the button
  test::FakeInterfaces::Entry second;
  second.nic = {"eth1", true, false};
  second.addresses = {test::address("10.0.0.5/24")};
  update.interfaces.entries.push_back(second);

  EXPECT_EQ(update.run({}), 0) << screen();

  const auto printed = lines();
  EXPECT_EQ(std::count(printed.begin(), printed.end(), kResetButton), 4) << screen();
  EXPECT_EQ(std::count(printed.begin(), printed.end(), timedOutLine(20s)), 3)
      << "the first three failures are reported";
  EXPECT_THAT(printed, Not(Contains(HasSubstr("All done!"))));
  // After the fourth failure the interactive console opens, and ends with the keyboard's end.
  EXPECT_EQ(printed.back(), "Exit by typing \"exit\"") << screen();
  EXPECT_TRUE(update.board->flash() == update.flashBefore) << "nothing written";
}

}  // namespace
}  // namespace zel::e2e
