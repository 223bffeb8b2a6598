// Single calls of flash over the serial session on the simulated board, with the real file
// server: the dialogue and the engine together, without the rest of an update.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/update_harness.h"
#include "expect/serial_session.h"
#include "fileserver/file_server.h"
#include "flashing/flash.h"
#include "flashing/installed_bootloader.h"

namespace zel::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

class FlashCall : public ::testing::Test {
 protected:
  // Starts the file server and the board of `scenario`, opens the session and runs one call.
  flashing::FlashResult flashOnce(sim::Scenario scenario) {
    auto server = fileserver::serveTFTP("127.0.0.1:0", bundle.path() / "tftp", served, served);
    if (!server) {
      return {"", server.error()};
    }
    scenario.tftpPort = (*server)->port();
    board = std::make_unique<sim::Board>(scenario);
    flashBefore = board->flash();
    auto session = expect::serialSpawn(board->serialPorts(), board->portName(), 10s,
                                       {expect::CheckDuration(100ms)});
    if (!session) {
      return {"", session.error()};
    }
    auto ctx =
        flashing::makeContext(bl, name, "192.168.1.10", "192.168.1.24", bundle.path() / "tftp");
    if (!ctx) {
      return {"", ctx.error()};
    }
    const flashing::Host host{progress, interfaces, platform::Pace(sim::kTestPace)};
    return flash(session->expecter(), *ctx, host, record);
  }

  sim::Bundle bundle;
  std::ostringstream servedText;
  Output served{servedText};
  std::ostringstream printed;
  Output progress{printed};
  test::FakeInterfaces interfaces;
  bool bl = false;
  std::string name = "Zel";
  flashing::FlashRecord record;
  std::unique_ptr<sim::Board> board;
  std::vector<std::uint8_t> flashBefore;
};

TEST_F(FlashCall, OldBootloaderAndSystemImage) {
  const flashing::FlashResult result = flashOnce(quickScenario(bundle));

  ASSERT_TRUE(result.ok()) << result.err->text() << "\n" << printed.str() << board->received();
  EXPECT_TRUE(record.bootloaderReplaced()) << "no later attempt writes it again";
  EXPECT_THAT(result.output, HasSubstr("Transferring control to Linux"));
  EXPECT_TRUE(board->memory(0x9f050000, static_cast<std::uint32_t>(bundle.systemImage().size())) ==
              bundle.systemImage());
}

TEST_F(FlashCall, BootloaderDownloadOfTheWrongSizeFailsBeforeAnyErase) {
  sim::Scenario scenario = quickScenario(bundle);  // the old bootloader
  scenario.downloadSizeError = -1;                 // one byte short

  const flashing::FlashResult result = flashOnce(scenario);

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.err->text(), timedOutLine(30s));
  EXPECT_THAT(result.output, HasSubstr("Bytes transferred = " +
                                       std::to_string(bundle.bootloaderImage().size() - 1)));
  EXPECT_THAT(board->received(), Not(HasSubstr("erase")));
  EXPECT_TRUE(board->flash() == flashBefore) << "nothing erased or written";
  EXPECT_EQ(record.state(flashing::Region::bootloader), flashing::RegionState::asFound)
      << "the old bootloader is whole";
  EXPECT_THAT(printed.str(), HasSubstr("Flashing Bootloader\n"));
}

// The installed bootloader's countdown, as the old one is replaced: a build that names another
// word than the image's stop string is stopped with that word, one that names none with the
// stop string.
struct InstalledCountdown {
  const char* name;
  sim::AutobootForm form;
  const char* stopWord;
};

class InstalledStop : public FlashCall, public ::testing::WithParamInterface<InstalledCountdown> {};

TEST_P(InstalledStop, TheWordTypedIsTheOneTheCountdownNamesElseTheStopString) {
  const InstalledCountdown& c = GetParam();
  sim::Scenario scenario = quickScenario(bundle);  // the old bootloader
  scenario.installedBuild.form = c.form;
  scenario.installedBuild.stopWord = c.stopWord;

  const flashing::FlashResult result = flashOnce(scenario);

  ASSERT_TRUE(result.ok()) << result.err->text() << "\n" << printed.str() << board->received();
  EXPECT_THAT(board->received(), HasSubstr("reset\n" + std::string(c.stopWord) + "\n"));
  const auto env = board->savedEnvironment();
  ASSERT_TRUE(env.has_value()) << "saved by the installed bootloader";
  EXPECT_EQ(env->at("board"), "Zel");
  EXPECT_TRUE(board->memory(0x9f050000, static_cast<std::uint32_t>(bundle.systemImage().size())) ==
              bundle.systemImage());
}

void PrintTo(const InstalledCountdown& c, std::ostream* os) {
  *os << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Countdowns, InstalledStop,
    ::testing::Values(InstalledCountdown{"namesAnotherWord", sim::AutobootForm::stopWith, "zelgo"},
                      InstalledCountdown{"namesNoWord", sim::AutobootForm::hiddenWord,
                                         flashing::kStopString.data()}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace zel::e2e
