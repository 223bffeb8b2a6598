// A bootloader write that fails after its erase, on the simulated board: the region may then be
// half-written and the old bootloader runs on from the board's memory, so nothing may reset the
// board. While the console answers at that bootloader's prompt the bootloader is written again
// from there; when it does not, the run stops with the warning; a later run finds the board at
// the prompt and finishes the update. Nowhere is the user asked for the reset button.
//
// The attempts' cases run the dialogue on the real session at the tests' pace, some with a board
// whose bootloader copy outlasts its wait. The whole-run cases run the real driver and avrdude:
// after a run that stopped, and on a board found at its prompt.
#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/update_fixture.h"
#include "e2e/update_harness.h"
#include "expect/serial_session.h"
#include "fileserver/file_server.h"
#include "flashing/attempts.h"
#include "flashing/discovery.h"
#include "flashing/flash.h"
#include "support/lines.h"

namespace zel::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::uint32_t kBootloaderAt = 0x9f000000;
constexpr std::uint32_t kBootloaderRegion = 0x40000;
constexpr std::uint32_t kSystemAt = 0x9f050000;

const std::string kResetButton(sim::User::kResetRequest);
const std::string kStop(flashing::kHalfWrittenStop);
const std::string kErase = "erase 0x9f000000 +0x40000\n";
const std::string kAtPrompt =
    "The board waits at its bootloader prompt ab12>; writing the bootloader again from there. "
    "Do not reset or power off the board.";
// A later run at an old bootloader's prompt: its region reads back other than the image.
const std::string kAtOldPrompt =
    "The board waits at its bootloader prompt ab12>; going on from "
    "there.";

long countOf(const std::vector<std::string>& lines, const std::string& line) {
  return std::count(lines.begin(), lines.end(), line);
}

// What the console received from the first erase of the bootloader region on: the board was
// never reset nor rebooted there, up to the bootloader's last copy.
void expectNoResetAfterTheErase(const std::string& received) {
  const auto erase = received.find(kErase);
  ASSERT_NE(erase, std::string::npos) << received;
  const auto lastCopy = received.rfind("cp.b $fileaddr 0x9f000000");
  const std::string between = received.substr(erase, lastCopy - erase);
  EXPECT_THAT(between, Not(HasSubstr("reset\n"))) << between;
  EXPECT_THAT(between, Not(HasSubstr("reboot"))) << between;
}

// The bootloader image at 0x9f000000 and the rest of its sectors erased, the system image at
// 0x9f050000, and the installed bootloader saved the board name.
void expectUpdated(const sim::Board& board, const sim::Bundle& bundle) {
  const auto region = board.memory(kBootloaderAt, kBootloaderRegion);
  const auto& image = bundle.bootloaderImage();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), region.begin())) << "the bootloader image";
  EXPECT_TRUE(std::all_of(region.begin() + static_cast<std::ptrdiff_t>(image.size()), region.end(),
                          [](std::uint8_t b) { return b == 0xff; }))
      << "the rest of the bootloader's sectors erased";
  EXPECT_EQ(board.bootloaderKind(), sim::Board::BootloaderKind::installed);
  const auto env = board.savedEnvironment();
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->at("board"), "Zel");
  EXPECT_TRUE(board.memory(kSystemAt, static_cast<std::uint32_t>(bundle.systemImage().size())) ==
              bundle.systemImage())
      << "the system image";
}

// The attempts on a board with the old bootloader at the Linux shell, at the tests' pace.
class HalfWrittenAttempts : public ::testing::Test {
 protected:
  HalfWrittenAttempts() : scenario(quickScenario(bundle)) {
    interfaces.entries = {
        {{"lo", true, true}, {test::address("127.0.0.1/8")}},
        {{"eth0", true, false}, {test::address("192.168.1.10/24")}},
    };
    // A countdown of 1 s, well inside the waits for the system image's boot.
    scenario.installedBuild.bootdelay = 10;
  }

  // Copies that outlast their wait: three sectors of 15 s each on a real board, 45 s against the
  // 30 s wait for the copy's "done" and as long again for the prompt after it.
  void slowCopies() { scenario.timing.writeSector = platform::Pace(sim::kTestPace)(15s); }

  // Runs the attempts on a new board of `scenario`; returns the fatal stop's message, empty when
  // the attempts ended without one.
  std::string attempts() {
    Output out(printed);
    Output err(errors);
    fileserver::Settings waits;
    waits.timeout = 200ms;
    waits.maxPause = 20ms;
    auto server = fileserver::serveTFTP("127.0.0.1:0", bundle.path() / "tftp", out, err, waits,
                                        platform::Pace(sim::kTestPace)(fileserver::kTrialRun));
    if (!server) {
      ADD_FAILURE() << server.error().text();
      return {};
    }
    scenario.tftpPort = (*server)->port();
    board = std::make_unique<sim::Board>(scenario);
    auto session = expect::serialSpawn(board->serialPorts(), board->portName(), 10s,
                                       {expect::CheckDuration(100ms)});
    if (!session) {
      ADD_FAILURE() << session.error().text();
      return {};
    }
    auto ctx =
        flashing::makeContext(false, "Zel", "192.168.1.10", "192.168.1.24", bundle.path() / "tftp");
    if (!ctx) {
      ADD_FAILURE() << ctx.error().text();
      return {};
    }
    flashing::Host host{out, interfaces, platform::Pace(sim::kTestPace)};
    host.err = &err;
    host.journal = &(*server)->journal();
    const auto outcome =
        flashing::runFlashingAttempts(session->expecter(), *ctx, /*interactive=*/true, host);
    session->close();
    // As the driver ends the run.
    if (outcome.end == flashing::AttemptsOutcome::End::noAddressLeft) {
      out.line(flashing::kNoAddressMessage);
      EXPECT_TRUE(outcome.halfWritten()) << "the run ended without the warning:\n" << printed.str();
    }
    return outcome.halfWritten() ? kStop : std::string();
  }

  std::vector<std::string> lines() const { return test::linesOf(printed.str()); }

  sim::Bundle bundle;
  sim::Scenario scenario;
  test::FakeInterfaces interfaces;
  std::ostringstream printed;
  std::ostringstream errors;
  std::unique_ptr<sim::Board> board;  // kept for reading back
};

TEST_F(HalfWrittenAttempts, CopySlowerThanItsWaitIsWrittenAgainFromThePrompt) {
  slowCopies();
  scenario.slowWrites = 1;  // the second copy is quick

  EXPECT_EQ(attempts(), "") << printed.str();

  const auto printedLines = lines();
  EXPECT_TRUE(
      inOrder(printedLines, {"Got shell: ab12", "Flashing Bootloader", timedOutLine(30s), kAtPrompt,
                             "Flashing Bootloader", "Setting up IP addresses",
                             "Flashing sysupgrade image", "All done! Enjoy your updated Zel"}))
      << printed.str();
  EXPECT_EQ(countOf(printedLines, kResetButton), 0) << printed.str();
  EXPECT_EQ(countOf(printedLines, "Rebooting the board"), 1) << "only the first attempt's";
  const std::string received = board->received();
  expectNoResetAfterTheErase(received);
  // The same addresses again: the first attempt's reached the board.
  EXPECT_EQ(std::count(printedLines.begin(), printedLines.end(),
                       "Could not get your IP address, check your network connection"),
            0);
  expectUpdated(*board, bundle);
}

// The console stops answering after the erase (the relay hangs, or the port vanishes), or every
// copy outlasts its wait: the run stops with the warning, and the board is never reset after the
// erase. (The driver prints a fatal stop behind the date and ends with status 1.)
struct NoAnswer {
  const char* name;
  bool silent;    // the relay hangs once the board has received the erase
  bool vanishes;  // the port vanishes then
  bool slow;      // every copy outlasts its wait
  long writes;    // how often the bootloader write began
};

class HalfWrittenStop : public HalfWrittenAttempts,
                        public ::testing::WithParamInterface<NoAnswer> {};

TEST_P(HalfWrittenStop, StopsWithTheWarningAndNoReset) {
  const NoAnswer& c = GetParam();
  scenario.silentOnReceived = c.silent ? kErase : "";
  scenario.vanishOnReceived = c.vanishes ? kErase : "";
  if (c.slow) {
    slowCopies();
  }

  EXPECT_EQ(attempts(), kStop) << printed.str();

  const auto printedLines = lines();
  EXPECT_EQ(countOf(printedLines, "Flashing Bootloader"), c.writes) << printed.str();
  EXPECT_EQ(countOf(printedLines, kResetButton), 0) << printed.str();
  EXPECT_THAT(printedLines, Not(::testing::Contains(HasSubstr("All done!"))));
  expectNoResetAfterTheErase(board->received());
}

void PrintTo(const NoAnswer& c, std::ostream* os) {
  *os << c.name;
}

INSTANTIATE_TEST_SUITE_P(Boards, HalfWrittenStop,
                         ::testing::Values(NoAnswer{"silentAfterTheErase", true, false, false, 1},
                                           NoAnswer{"portGoneAfterTheErase", false, true, false, 1},
                                           NoAnswer{"everyCopyTooSlow", false, false, true, 4}),
                         [](const auto& param) { return std::string(param.param.name); });

class HalfWrittenRuns : public HalfWrittenAttempts {
 protected:
  void SetUp() override {
    if (!haveAvrdude()) {
      GTEST_SKIP() << "avrdude is not installed";
    }
  }

  Update update;
};

// The port vanished when the board had received the erase and the run stopped with the warning.
// The user reconnects the cable and runs zelflash again, which finds the board at the old
// bootloader's prompt (running from memory over its erased region), reads the region back and
// finishes the update.
TEST_F(HalfWrittenRuns, TheNextRunOnTheBoardLeftByTheStopFinishesTheUpdate) {
  scenario.vanishOnReceived = kErase;
  ASSERT_EQ(attempts(), kStop) << printed.str();
  ASSERT_EQ(board->bootloaderKind(), sim::Board::BootloaderKind::none) << "erased";

  board->plugIn();
  update.board = std::move(board);
  EXPECT_EQ(update.runAgain({}), 0) << update.terminal.screen.text();

  const auto printedLines = update.terminal.screen.lines();
  EXPECT_EQ(countOf(printedLines, kResetButton), 0) << update.terminal.screen.text();
  EXPECT_TRUE(inOrder(printedLines, {kAtOldPrompt, "Flashing Bootloader", "Setting up IP addresses",
                                     "All done! Enjoy your updated Zel"}))
      << update.terminal.screen.text();
  expectNoResetAfterTheErase(update.board->received());
  expectUpdated(*update.board, update.bundle);
}

// A board found at an old bootloader's prompt, whatever brought it there, has its bootloader
// region read back and replaced from that prompt; the user at the button is never asked to
// press it.
TEST_F(HalfWrittenRuns, BoardAtTheBootloaderPromptIsNotAskedForTheButton) {
  update.scenario.start = sim::Start::ubootPrompt;
  update.scenario.userResetDelay = 300ms;

  EXPECT_EQ(update.run({}), 0) << update.terminal.screen.text();

  const auto shown = update.terminal.screen.lines();
  EXPECT_EQ(countOf(shown, kResetButton), 0) << update.terminal.screen.text();
  EXPECT_TRUE(inOrder(shown, {kAtOldPrompt, "Flashing Bootloader", "Setting up IP addresses",
                              "All done! Enjoy your updated Zel"}))
      << update.terminal.screen.text();
  EXPECT_THAT(update.board->received(), Not(HasSubstr("reboot -f")));
  expectUpdated(*update.board, update.bundle);
}

}  // namespace
}  // namespace zel::e2e
