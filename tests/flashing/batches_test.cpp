// The tables of flashing/batches.h: their numbers, the flash map they follow, and the patterns
// that take the board's answers.
#include "flashing/batches.h"

#include "flashing/attempt_fixture.h"

namespace zel::flashing {
namespace {

// The system image's download check, erase length and read-back length for several sizes.
TEST(SystemImageNumbers, EraseAndReadBackLengthsAreTheExactSizeInLowerCaseHex) {
  struct {
    std::int64_t size;
    const char* erase;
    const char* check;
  } cases[] = {
      {1, "erase 0x9f050000 +0x1\n", "crc32 0x9f050000 0x1\n"},
      {65536, "erase 0x9f050000 +0x10000\n", "crc32 0x9f050000 0x10000\n"},
      {65537, "erase 0x9f050000 +0x10001\n", "crc32 0x9f050000 0x10001\n"},
      {6946820, "erase 0x9f050000 +0x6a0004\n", "crc32 0x9f050000 0x6a0004\n"},
      {0xabcdef, "erase 0x9f050000 +0xabcdef\n", "crc32 0x9f050000 0xabcdef\n"},
  };
  for (const auto& c : cases) {
    const ImageFile image{"image.bin", c.size, 0};
    const BatchTable table = systemImageBatch(kBoardFlash, "Zel", image);
    // After the download and its checksum in RAM: "crc32 $fileaddr $filesize", then the erase.
    EXPECT_EQ(table.steps[4].text, "crc32 $fileaddr $filesize\n") << c.size;
    EXPECT_EQ(table.steps[6].text, c.erase) << c.size;
    EXPECT_EQ(table.steps[3].text, "Bytes transferred = " + std::to_string(c.size) + "[^0-9]");
    EXPECT_EQ(systemImageCheckBatch(kBoardFlash, image).steps[0].text, c.check) << c.size;
  }
}

// The tables take every address, length, sector count and the installed prompt from the flash
// map they are given: here a machine with its flash at 0xbe000000 and another prompt.
TEST(FlashMapTables, FollowTheMapTheyAreGiven) {
  const FlashMap other{.loadAddress = 0x81000000,
                       .flashBase = 0xbe000000,
                       .sectorSize = 0x10000,
                       .bootloader = {0xbe100000, 0x20000},
                       .environment = {0xbe120000, 0x10000},
                       .systemImage = 0xbe130000,
                       .installedPrompt = "maltael # "};
  const ImageFile image{"image.bin", 1500, 0};
  std::vector<std::string> write;
  for (const Step& step : bootloaderWriteBatch(other, "maltael # ", image).steps) {
    write.push_back(step.text);
  }
  ASSERT_EQ(write.size(), 6u);
  EXPECT_THAT(std::vector<std::string>(write.begin(), write.begin() + 5),
              ElementsAre("printenv ipaddr\n", "maltael # ", "tftp 0x81000000 image.bin\n",
                          "Bytes transferred = 1500[^0-9]", "crc32 $fileaddr $filesize\n"));
  std::vector<std::string> erase;
  for (const Step& step : bootloaderEraseBatch(other).steps) {
    erase.push_back(step.text);
  }
  EXPECT_THAT(erase, ElementsAre("erase 0xbe100000 +0x20000\n", "Erased 2 sectors",
                                 "cp.b $fileaddr 0xbe100000 $filesize\n", "done"));
  EXPECT_EQ(bootloaderCheckBatch(other, "maltael # ", image).steps[0].text,
            "crc32 0xbe100000 0x5dc\n");
  EXPECT_EQ(environmentEraseBatch(other).steps[0].text, "erase 0xbe120000 +0x10000\n");
  EXPECT_EQ(environmentEraseBatch(other).steps[1].text, "Erased 1 sectors");
  const BatchTable system = systemImageBatch(other, "Zel", image);
  EXPECT_EQ(system.steps[2].text, "tftp 0x81000000 image.bin\n");
  EXPECT_EQ(system.steps[6].text, "erase 0xbe130000 +0x5dc\n");
  EXPECT_EQ(system.steps[9].text, "maltael # ");
  EXPECT_EQ(system.steps[10].text, "cp.b $fileaddr 0xbe130000 $filesize\n");
  EXPECT_EQ(systemImageCheckBatch(other, image).steps[0].text, "crc32 0xbe130000 0x5dc\n");
  EXPECT_EQ(boardNameBatch(other, "Zel").steps[1].text, "maltael # ");
  EXPECT_EQ(installedBootloaderBatch(other, "stop", "Zel").steps[1].text, "maltael # ");
}

// What the read-back's pattern takes from the board: the checksum U-Boot prints.
TEST(FlashCheck, PatternTakesTheChecksumOrTheMissingCommand) {
  struct {
    const char* said;
    bool matches;
    const char* checksum;
  } cases[] = {
      {"CRC32 for 9f000000 ... 9f02ffff ==> 1a2b3c4d\r\n", true, "1a2b3c4d"},
      {"CRC32 for 9f000000 ... 9f02ffff ==> 0x1A2B3C4D\r\n", true, "1A2B3C4D"},
      {"Unknown command 'crc32' - try 'help'\r\n", false, ""},    // the step's other answer
      {"CRC32 for 9f000000 ... 9f02ffff ==> 1a2b3c", false, ""},  // the rest still on its way
      {"crc32 0x9f000000 0x30000\r\n", false, ""},
  };
  const RE2 re(kFlashCheckPattern);
  ASSERT_TRUE(re.ok());
  for (const auto& c : cases) {
    std::string checksum;
    EXPECT_EQ(RE2::PartialMatch(c.said, re, &checksum), c.matches) << c.said;
    EXPECT_EQ(checksum, c.checksum) << c.said;
  }
}

TEST(DownloadCheck, SizeMatchesOnlyWhenNoFurtherDigitFollows) {
  struct {
    std::int64_t size;
    const char* said;
    bool matches;
  } cases[] = {
      {694682, "Bytes transferred = 694682 (a99a hex)\r\n", true},
      {694682, "Bytes transferred = 694682\r\n", true},
      {694682, "Bytes transferred = 6946820 (6a0004 hex)\r\n", false},
      {694682, "Bytes transferred = 1694682 (19da9a hex)\r\n", false},
      {694682, "Bytes transferred = 694682", false},  // the rest may still be on its way
      {6946820, "Bytes transferred = 6946820 (6a0004 hex)\r\n", true},
      {6946820, "Bytes transferred = 694682 (a99a hex)\r\n", false},
  };
  for (const auto& c : cases) {
    const RE2 re(bytesTransferredPattern(c.size));
    ASSERT_TRUE(re.ok());
    EXPECT_EQ(RE2::PartialMatch(c.said, re), c.matches) << c.size << " in " << c.said;
  }
}

TEST(InstalledBootloader, StopStringIsAShortLowerCaseWord) {
  EXPECT_TRUE(RE2::FullMatch(kStopString, "[a-z]{2,8}"));
}

}  // namespace
}  // namespace zel::flashing
