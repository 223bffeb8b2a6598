// The note that a run leaves for the next one on the same board, on the simulated board with the
// real driver: written before the bootloader's erase and left by a run that stopped there, read
// by the next run, and gone once the update is done.
#include "flashing/flash_note.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/update_fixture.h"
#include "flashing/flash_record.h"
#include "support/lines.h"

namespace zel::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class FlashNoteOnTheBoard : public UpdateFixture {
 protected:
  // The note of the board's USB serial number in the harness's data folder.
  std::filesystem::path notePath() const {
    return flashing::FlashNote(update.bundle.path() / "data", update.scenario.serialNumber).path();
  }
  std::string note() const {
    std::ifstream in(notePath());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

// The cable comes out as the board receives the bootloader's erase: the run stops with the
// warning and leaves the note; the next run finishes the update and removes it.
TEST_F(FlashNoteOnTheBoard, AStoppedRunLeavesItAndTheNextRunEndsIt) {
  update.scenario.vanishOnReceived = "erase 0x9f000000 +0x40000\n";

  EXPECT_EQ(update.run({}), driver::kStatusHalfWritten) << screen();

  EXPECT_THAT(update.terminal.errors.text(), HasSubstr(std::string(flashing::kHalfWrittenStop)));
  EXPECT_THAT(note(), HasSubstr("board ZEL0000001\nbootloader being written\n"));

  update.board->plugIn();
  EXPECT_EQ(update.runAgain({}), 0) << screen();
  EXPECT_EQ(lines().back(), "All done! Enjoy your updated Zel") << screen();
  EXPECT_FALSE(std::filesystem::exists(notePath())) << note();
}

// A board without a USB serial number gets no note (many boards share an empty one): the run
// says so once, before the bootloader's erase, with what to do if it is cut off.
TEST_F(FlashNoteOnTheBoard, NoNoteIsSaidBeforeTheBootloadersErase) {
  update.scenario.serialNumber = "";
  update.scenario.vanishOnReceived = "erase 0x9f000000 +0x40000\n";

  EXPECT_EQ(update.run({}), driver::kStatusHalfWritten) << screen();

  const std::vector<std::string> errors = test::linesOf(update.terminal.errors.text());
  EXPECT_EQ(std::count(errors.begin(), errors.end(), std::string(flashing::kNoNoteWarning)), 1)
      << screen();
  // The data folder holds the run's transcript, and no note.
  const std::filesystem::path data = update.bundle.path() / "data";
  if (std::filesystem::exists(data)) {
    for (const auto& entry : std::filesystem::directory_iterator(data)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("flash-note"))
          << entry.path() << " in " << data;
    }
  }
}

// An earlier run erased the environment and ended before saving the board name again: the note
// says so, and this run saves the name at the installed bootloader's prompt before it sets the
// addresses, so that the host's addresses are never saved on the board.
TEST_F(FlashNoteOnTheBoard, AnErasedEnvironmentHasOnlyTheBoardNameSaved) {
  update.scenario.installedInFlash = true;
  update.scenario.boardNameSaved = false;
  flashing::FlashNote earlier(update.bundle.path() / "data", update.scenario.serialNumber);
  flashing::FlashRecord erased;
  erased.environmentLost();
  ASSERT_TRUE(earlier.keep(erased));

  EXPECT_EQ(update.run({}), 0) << screen();

  EXPECT_TRUE(inOrder(lines(), {"The bootloader's saved settings are gone; saving the board name "
                                "Zel again",
                                "Setting up IP addresses", "All done! Enjoy your updated Zel"}))
      << screen();
  const auto env = update.board->savedEnvironment();
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->at("board"), "Zel");
  // The build's own defaults, not the host's addresses (192.168.1.10, 192.168.1.24).
  EXPECT_EQ(env->at("serverip"), "192.168.1.2");
  EXPECT_EQ(env->at("ipaddr"), "192.168.1.1");
  EXPECT_FALSE(std::filesystem::exists(notePath()));
  EXPECT_THAT(update.board->received(), Not(HasSubstr("erase 0x9f000000")));
}

}  // namespace
}  // namespace zel::e2e
