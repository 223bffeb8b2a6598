// What a real U-Boot answers where the simulated one used to say only what the dialogue hoped
// for, each on the simulated board with the real driver: protected bootloader sectors, a failing
// saveenv, a crc32 that prints its result in another form, and a hand-over that prints only
// "Starting kernel ...".
#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/update_fixture.h"
#include "flashing/flash_record.h"

namespace zel::e2e {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

class UBootAnswers : public UpdateFixture {
 protected:
  // A second network that the board reaches too, for discovery to move to after a failure.
  void secondNetwork() {
    update.interfaces.entries.push_back(
        {{"eth1", true, false}, {test::address("192.168.2.10/24")}});
    update.scenario.pingAlive.push_back("192.168.2.10");
  }
  long count(const std::string& line) const {
    const auto all = lines();
    return std::count(all.begin(), all.end(), line);
  }
};

constexpr std::uint32_t kSector = 0x10000;

// Every sector of the bootloader protected: U-Boot warns, erases nothing and still says "Erased
// 4 sectors". No cp.b follows; the attempt fails at once, no other follows (it would meet the
// same protection), and nothing is half-written. The update failed: status 1 after the console.
TEST_F(UBootAnswers, FullyProtectedBootloaderIsLeftAloneAndNotHalfWritten) {
  secondNetwork();
  update.scenario.oldBuild.protectedSectors = {0x9f000000, 0x9f000000 + kSector,
                                               0x9f000000 + 2 * kSector, 0x9f000000 + 3 * kSector};

  EXPECT_EQ(update.run({}), 1) << screen();

  EXPECT_THAT(update.terminal.errors.text(),
              HasSubstr("The update failed: attempt 1 of 4 failed at \"erase 0x9f000000 "
                        "+0x40000\": the board protects this flash: U-Boot answered \"- Warning: "
                        "4 protected sectors will not be erased!\" to \"erase 0x9f000000 "
                        "+0x40000\" (no attempt can follow: the flash stays protected)\n"))
      << screen();
  EXPECT_EQ(count("Flashing Bootloader"), 1) << screen();
  EXPECT_THAT(update.board->received(), Not(HasSubstr("cp.b $fileaddr 0x9f000000")));
  EXPECT_THAT(update.terminal.errors.text(), Not(HasSubstr("half written"))) << screen();
  EXPECT_EQ(lines().back(), "Exit by typing \"exit\"") << screen();
  EXPECT_TRUE(update.flashAt(0x9f000000, 0x40000) == update.flashBeforeAt(0x9f000000, 0x40000));
}

// One sector of four protected: the other three are erased, so the region is being written; the
// protection stays, so no attempt follows, and the run ends with the half-written stop.
TEST_F(UBootAnswers, PartlyProtectedBootloaderIsHalfWritten) {
  update.scenario.oldBuild.protectedSectors = {0x9f000000};

  EXPECT_EQ(update.run({}), driver::kStatusHalfWritten) << screen();

  EXPECT_THAT(update.board->received(), Not(HasSubstr("cp.b $fileaddr 0x9f000000")));
  EXPECT_THAT(update.terminal.errors.text(), HasSubstr(std::string(flashing::kHalfWrittenStop)))
      << screen();
  EXPECT_EQ(count("Reboot the board using ZEL RST button"), 0) << screen();
}

// The installed bootloader's saveenv fails (after erasing the environment's sector): each
// attempt fails at once with its words, the name is tried again before the addresses, and the
// run ends warning that the saved settings may be erased.
TEST_F(UBootAnswers, FailingSaveenvFailsAtOnceAndWarnsOfTheErasedSettings) {
  secondNetwork();
  update.scenario.installedBuild.saveenvFails = true;

  EXPECT_EQ(update.run({}), 1) << screen() << "the update failed, after the console";

  EXPECT_GE(count("U-Boot answered \"Failed (1)\" to \"saveenv\""), 1) << screen();
  EXPECT_GE(count("The bootloader's saved settings are gone; saving the board name Zel again"), 1)
      << screen();
  EXPECT_THAT(update.terminal.errors.text(),
              HasSubstr(std::string(flashing::kEnvironmentErasedWarning)))
      << screen();
  EXPECT_THAT(lines(), Not(Contains(HasSubstr("All done!"))));
  EXPECT_EQ(count("Flashing Bootloader"), 1) << "written whole once: " << screen();
}

// The old bootloader prints its crc32 result in another form ("CRC32 for ... : 0x1a2b3c4d"): its
// checksum is read all the same.
TEST_F(UBootAnswers, Crc32InAnotherFormIsReadBackToo) {
  update.scenario.oldBuild.crc32OtherForm = true;

  EXPECT_EQ(update.run({}), 0) << screen();

  EXPECT_EQ(update.terminal.errors.text(), "") << "no hint: the write was read back";
  EXPECT_EQ(lines().back(), "All done! Enjoy your updated Zel") << screen();
  EXPECT_EQ(count("Flashing Bootloader"), 1) << screen();
}

// The installed build hands over with "Starting kernel ..." only: the update is done.
TEST_F(UBootAnswers, HandOverWithStartingKernelOnly) {
  update.scenario.installedBuild.handOver = "Starting kernel ...";

  EXPECT_EQ(update.run({}), 0) << screen();

  EXPECT_EQ(lines().back(), "All done! Enjoy your updated Zel") << screen();
  EXPECT_EQ(count("Flashing sysupgrade image"), 1) << screen();
}

}  // namespace
}  // namespace zel::e2e
