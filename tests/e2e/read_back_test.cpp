// The read-back of each write to flash, in whole updates on the simulated board: its bootloader
// answers crc32 over the region just written, from its own flash, and the update compares the
// checksum with the image file's. A match changes nothing the user sees; a bootloader that came
// out wrong is written again from its prompt without a reset; a system image that came out wrong
// fails the attempt, and the next one writes it again from the installed bootloader's prompt; a
// bootloader without the command is trusted as before, with a hint.
#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/update_fixture.h"
#include "e2e/update_harness.h"

namespace zel::e2e {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::uint32_t kBootloaderAt = 0x9f000000;
constexpr std::uint32_t kSystemAt = 0x9f050000;

const std::string kResetButton(sim::User::kResetRequest);

std::string crcLine(std::uint32_t address, std::size_t size) {
  return fmt::format("crc32 0x{:x} 0x{:x}\n", address, size);
}

long countOf(const std::string& text, const std::string& part) {
  long n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

class ReadBackTest : public UpdateFixture {
 protected:
  std::string bootloaderCrc() const {
    return crcLine(kBootloaderAt, update.bundle.bootloaderImage().size());
  }
  std::string systemCrc() const { return crcLine(kSystemAt, update.bundle.systemImage().size()); }

  // Both images in flash, the installed bootloader running and the board name saved.
  void expectUpdated() {
    const auto& bootloader = update.bundle.bootloaderImage();
    EXPECT_TRUE(update.flashAt(kBootloaderAt, bootloader.size()) == bootloader);
    EXPECT_TRUE(update.flashAt(kSystemAt, update.bundle.systemImage().size()) ==
                update.bundle.systemImage());
    EXPECT_EQ(update.board->bootloaderKind(), sim::Board::BootloaderKind::installed);
    const auto env = update.board->savedEnvironment();
    ASSERT_TRUE(env.has_value());
    EXPECT_EQ(env->at("board"), "Zel");
  }
};

TEST_F(ReadBackTest, MatchingWritesAddNothingTheUserSees) {
  ASSERT_EQ(update.run({}), 0) << screen();

  const std::string received = update.board->received();
  // Each read-back comes after its copy and before the reset that follows it.
  const auto bootloaderCopy = received.find("cp.b $fileaddr 0x9f000000");
  // The first crc32 of the region reads it as it is before its erase; the next one after the copy.
  const auto bootloaderCheck = received.find(bootloaderCrc(), received.find(bootloaderCrc()) + 1);
  const auto environmentErase = received.find("erase 0x9f040000");
  ASSERT_NE(bootloaderCheck, std::string::npos) << received;
  EXPECT_LT(bootloaderCopy, bootloaderCheck);
  EXPECT_LT(bootloaderCheck, environmentErase);
  const auto systemCopy = received.find("cp.b $fileaddr 0x9f050000");
  const auto systemCheck = received.find(systemCrc());
  ASSERT_NE(systemCheck, std::string::npos) << received;
  EXPECT_LT(systemCopy, systemCheck);
  EXPECT_LT(systemCheck, received.rfind("reset\n"));

  EXPECT_THAT(lines(), Not(Contains(HasSubstr("CRC"))));
  EXPECT_THAT(lines(), Not(Contains(HasSubstr("read back"))));
  EXPECT_EQ(update.terminal.errors.text(), "");
  expectUpdated();
}

TEST_F(ReadBackTest, WrongBootloaderIsWrittenAgainFromItsPromptWithoutAReset) {
  update.scenario.corruptWrite = 0;  // the bootloader's copy

  ASSERT_EQ(update.run({}), 0) << screen();

  EXPECT_THAT(lines(), Contains(HasSubstr("the bootloader read back from flash does not match "
                                          "u-boot-kestrel-lede.bin: CRC-32 ")))
      << screen();
  EXPECT_TRUE(inOrder(lines(), {"The board waits at its bootloader prompt ab12>; writing the "
                                "bootloader again from there. Do not reset or power off the "
                                "board.",
                                "Flashing Bootloader", "All done! Enjoy your updated Zel"}))
      << screen();
  EXPECT_THAT(lines(), Not(Contains(kResetButton)));
  // Between the first erase of the bootloader and the copy that was read back whole, nothing
  // reset the board.
  const std::string received = update.board->received();
  const auto firstErase = received.find("erase 0x9f000000");
  const auto lastCopy = received.rfind("cp.b $fileaddr 0x9f000000");
  EXPECT_THAT(received.substr(firstErase, lastCopy - firstErase), Not(HasSubstr("reset\n")));
  // Before and after the write, at the prompt of the next attempt (before anything else), before
  // and after the write again.
  EXPECT_EQ(countOf(received, bootloaderCrc()), 5);
  expectUpdated();
}

TEST_F(ReadBackTest, WrongSystemImageIsWrittenAgainByTheNextAttempt) {
  update.scenario.corruptWrite = 1;  // the system image's copy: a cell that does not take its bit
  // A second network for discovery to move to after the failed attempt; the board reaches both.
  update.interfaces.entries.push_back({{"eth1", true, false}, {test::address("192.168.2.10/24")}});
  update.scenario.pingAlive.push_back("192.168.2.10");

  ASSERT_EQ(update.run({}), 0) << screen();

  EXPECT_THAT(lines(), Contains(HasSubstr("the system image read back from flash does not match "
                                          "ledezel-17.11")))
      << screen();
  EXPECT_TRUE(inOrder(lines(), {"The board waits at its bootloader prompt kestrel>; going on "
                                "from there.",
                                "Flashing sysupgrade image", "All done! Enjoy your updated Zel"}))
      << screen();
  EXPECT_THAT(lines(), Not(Contains(kResetButton)));
  const std::string received = update.board->received();
  EXPECT_EQ(countOf(received, systemCrc()), 2);
  // The first attempt replaced the old bootloader and read it back whole; the next one finds the
  // board at the installed bootloader's prompt, reads the region back there and does not write
  // it again.
  EXPECT_EQ(countOf(received, "erase 0x9f000000"), 1);
  EXPECT_EQ(countOf(received, bootloaderCrc()), 3) << "before and after the write, at the prompt";
  expectUpdated();
}

// A bootloader without crc32 is never trusted with a hint: cmp.b compares the region with the
// download before the erase (so that it can be read back at all) and after the copy.
TEST_F(ReadBackTest, BootloaderWithoutCrc32IsReadBackByCmp) {
  update.scenario.oldBuild.crc32Command = false;

  ASSERT_EQ(update.run({}), 0) << screen();

  EXPECT_EQ(update.terminal.errors.text(), "");
  const std::string cmp =
      fmt::format("cmp.b 0x9f000000 $fileaddr 0x{:x}\n", update.bundle.bootloaderImage().size());
  const std::string received = update.board->received();
  EXPECT_EQ(countOf(received, cmp), 2) << "before the erase and after the copy";
  EXPECT_LT(received.find(cmp), received.find("erase 0x9f000000"));
  EXPECT_GT(received.rfind(cmp), received.find("cp.b $fileaddr 0x9f000000"));
  EXPECT_THAT(received, HasSubstr(systemCrc())) << "the installed one has crc32";
  expectUpdated();
}

// A bootloader with neither crc32 nor cmp: nothing of its region is erased, and the run says why.
TEST_F(ReadBackTest, BootloaderWithNeitherCommandIsNotErased) {
  update.scenario.oldBuild.crc32Command = false;
  update.scenario.oldBuild.cmpCommand = false;

  update.run({});

  EXPECT_THAT(lines(), Contains(HasSubstr("has neither a crc32 nor a cmp command"))) << screen();
  EXPECT_THAT(update.board->received(), Not(HasSubstr("erase 0x9f000000"))) << screen();
  EXPECT_EQ(update.board->bootloaderKind(), sim::Board::BootloaderKind::old);
}

}  // namespace
}  // namespace zel::e2e
