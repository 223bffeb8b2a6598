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
  // 30 s wait for the copy's "done", over within the wait as long again for its prompt.
  void slowCopies() { scenario.timing.writeSector = platform::Pace(sim::kTestPace)(15s); }
  // Copies that outlast every wait for them: three sectors of 35 s each, 105 s against the 30 s
  // for "done", as long again for the prompt, and the next attempt's 30 s of listening; its
  // Ctrl-C then cuts the copy short.
  void endlessCopies() { scenario.timing.writeSector = platform::Pace(sim::kTestPace)(35s); }

  // Runs the attempts on a new board of `scenario`, kept in `board` as they leave it; whether
  // they end with the bootloader being written, which stops the run with the half-written stop.
  bool attemptsLeaveItHalfWritten() {
    Output out(printed);
    Output err(errors);
    auto on = SessionOnBoard::start(bundle, scenario, out, err, quickTransfers());
    if (!on) {
      ADD_FAILURE() << on.error().text();
      return false;
    }
    const auto outcome =
        flashing::runFlashingAttempts((*on)->expecter(), (*on)->settings(), /*interactive=*/true,
                                      (*on)->host(out, interfaces, &err));
    board = (*on)->leaveBoard();
    EXPECT_TRUE(outcome.end != flashing::AttemptsOutcome::End::noAddressLeft ||
                outcome.halfWritten())
        << "the attempts ran out of addresses:\n"
        << printed.str();
    return outcome.halfWritten();
  }

  std::vector<std::string> lines() const { return test::linesOf(printed.str()); }

  sim::Bundle bundle;
  sim::Scenario scenario;
  test::FakeInterfaces interfaces;
  std::ostringstream printed;
  std::ostringstream errors;
  std::unique_ptr<sim::Board> board;  // kept for reading back
};

// A copy that outlasts its wait is not typed at: its prompt is awaited as long again, and the
// next attempt, listening first, finds the region whole at that prompt and goes on after the
// write.
TEST_F(HalfWrittenAttempts, CopySlowerThanItsWaitIsAwaitedAndReadBackAtThePrompt) {
  slowCopies();
  scenario.slowWrites = 1;  // the second copy is quick

  EXPECT_FALSE(attemptsLeaveItHalfWritten()) << printed.str();

  const auto printedLines = lines();
  EXPECT_TRUE(inOrder(
      printedLines,
      {"Got shell: ab12", "Flashing Bootloader", timedOutLine(30s),
       "The board waits at its old bootloader's prompt ab12>, and its flash holds "
       "u-boot-kestrel-lede.bin already; going on with the bootloader "
       "replacement after its write.",
       "Setting up IP addresses", "Flashing sysupgrade image", "All done! Enjoy your updated Zel"}))
      << printed.str();
  EXPECT_EQ(countOf(printedLines, "Flashing Bootloader"), 1) << "the copy was not repeated";
  const std::string sent = board->received();
  const auto copy = sent.find("cp.b $fileaddr 0x9f000000");
  ASSERT_NE(copy, std::string::npos);
  const auto lineEnd = sent.find('\n', copy);
  const auto ctrlC = sent.find('\x03', copy);
  ASSERT_NE(ctrlC, std::string::npos) << "the next attempt wakes the board";
  EXPECT_EQ(sent.substr(lineEnd + 1, ctrlC - lineEnd - 1), "")
      << "nothing between the copy's line and the Ctrl-C that follows the board's quiet";
  EXPECT_EQ(countOf(printedLines, kResetButton), 0) << printed.str();
  EXPECT_EQ(countOf(printedLines, "Rebooting the board"), 1) << "only the first attempt's";
  const std::string received = board->received();
  expectNoResetAfterTheErase(received);
  // The same addresses again: the first attempt's reached the board. (Discovery, with no other
  // address of the host, would have ended the attempts.)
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
    endlessCopies();
  }

  EXPECT_TRUE(attemptsLeaveItHalfWritten()) << printed.str();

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
                                           // Its sectors outlast the Ctrl-C's 5 s too: the
                                           // next attempt hears no prompt and stops at once.
                                           NoAnswer{"everyCopyTooSlow", false, false, true, 1}),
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
  ASSERT_TRUE(attemptsLeaveItHalfWritten()) << printed.str();
  ASSERT_EQ(board->bootloaderKind(), sim::Board::BootloaderKind::none) << "erased";

  board->plugIn();
  update.board = std::move(board);
  EXPECT_EQ(update.runAgain({}), 0) << update.terminal.screen.text();

  const auto printedLines = update.terminal.screen.lines();
  EXPECT_EQ(countOf(printedLines, kResetButton), 0) << update.terminal.screen.text();
  // The run's note says the bootloader was being written; the region reads back erased.
  EXPECT_TRUE(inOrder(printedLines, {"The board waits at its bootloader prompt ab12>, and its "
                                     "bootloader region reads back as cut: 4 of 4 sectors erased; "
                                     "writing the bootloader again from there. Do not reset or "
                                     "power off the board.",
                                     "Flashing Bootloader", "Setting up IP addresses",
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
