#include "flashing/flash_note.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace zel::flashing {
namespace {

// A folder of the test's own under the temporary folder, removed with its contents.
class TempDir {
 public:
  TempDir()
      : path_(std::filesystem::temp_directory_path() /
              ("zel-note-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string contentOf(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The note follows the record: written as an erase of the bootloader or the environment is
// about to go out, kept while either is being written, gone once neither is. The next run on the
// same board starts its record from it; another board's run does not.
TEST(FlashNote, FollowsTheRecordAndStartsTheNextRunsRecord) {
  TempDir data;
  const std::filesystem::path folder = data.path() / "zelflash";  // made when first needed
  FlashNote note(folder, "ZEL 0001/a");
  FlashRecord record = note.read([&note](const FlashRecord& r) { ASSERT_TRUE(note.keep(r)); });
  EXPECT_EQ(record.state(Region::bootloader), RegionState::asFound);

  record.eraseAhead(Region::bootloader);
  ASSERT_TRUE(std::filesystem::exists(note.path()));
  EXPECT_THAT(contentOf(note.path()), ::testing::HasSubstr("board ZEL 0001/a\n"));
  const FlashRecord next = FlashNote(folder, "ZEL 0001/a").read();
  EXPECT_TRUE(next.beingWritten(Region::bootloader));
  EXPECT_FALSE(next.beingWrittenByThisRun(Region::bootloader)) << "an earlier run's";
  EXPECT_FALSE(next.beingWritten(Region::environment));
  EXPECT_FALSE(FlashNote(folder, "ZEL 0002").read().beingWritten(Region::bootloader));

  // The region's checksum as read before the erase goes with it, for the next run to compare.
  record.readBeforeErase(0x0b0071d0);
  record.eraseAhead(Region::bootloader);
  EXPECT_THAT(contentOf(note.path()),
              ::testing::HasSubstr("bootloader read before its erase: 0b0071d0\n"));
  EXPECT_EQ(FlashNote(folder, "ZEL 0001/a").read().bootloaderBeforeErase(), 0x0b0071d0u);

  record.whole(Region::bootloader, true);
  EXPECT_FALSE(std::filesystem::exists(note.path())) << "read back whole";

  record.eraseAhead(Region::environment);
  EXPECT_TRUE(FlashNote(folder, "ZEL 0001/a").read().beingWritten(Region::environment));
  record.eraseNotDone(Region::environment);
  EXPECT_FALSE(std::filesystem::exists(note.path())) << "the erase was refused";

  record.environmentLost();
  EXPECT_TRUE(FlashNote(folder, "ZEL 0001/a").read().beingWritten(Region::environment));
  record.eraseAhead(Region::systemImage);
  record.whole(Region::environment);
  EXPECT_FALSE(std::filesystem::exists(note.path())) << "the system image is not noted";
}

// Each serial number has a file of its own, named by the hex digits of its bytes; a board with
// none (or with one no file name can carry), or a run without a folder, has no note at all.
TEST(FlashNote, EachSerialNumberHasAFileOfItsOwnAndSomeHaveNone) {
  TempDir data;
  const std::string longest(64, 'Z');
  std::string longestHex;
  for (char c : longest) {
    longestHex += fmt::format("{:02x}", c);
  }
  const struct Case {
    std::string serialNumber;
    bool folder;
    std::string fileName;  // empty: no note
  } cases[] = {
      {"ZEL.1", true, "flash-note-5a454c2e31.txt"},
      {"ZEL:1", true, "flash-note-5a454c3a31.txt"},  // not the same file as "ZEL.1"
      {"zel.1", true, "flash-note-7a656c2e31.txt"},  // nor as "ZEL.1" where case is ignored
      {"ZEL 0001/a", true, "flash-note-5a454c20303030312f61.txt"},
      {"Zähler\\", true, "flash-note-5ac3a4686c65725c.txt"},
      {longest, true, "flash-note-" + longestHex + ".txt"},
      {longest + "Z", true, ""},
      {"", true, ""},
      {"ZEL0001", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("serial number \"" + c.serialNumber + "\"" + (c.folder ? "" : ", no folder"));
    const std::filesystem::path folder = c.folder ? data.path() : std::filesystem::path();
    FlashNote note(folder, c.serialNumber);
    EXPECT_EQ(note.path(), c.fileName.empty() ? std::filesystem::path() : folder / c.fileName);
    FlashRecord record;
    record.eraseAhead(Region::bootloader);
    ASSERT_TRUE(note.keep(record));
    EXPECT_EQ(FlashNote(folder, c.serialNumber).read().beingWritten(Region::bootloader),
              !c.fileName.empty());
    if (!c.fileName.empty()) {
      EXPECT_TRUE(std::filesystem::exists(note.path()));
    }
  }
  // Only the notes of the boards that have one were written, each under its own name.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(data.path())) {
    ++files;
  }
  EXPECT_EQ(files, 6u);
}

TEST(FlashNote, AFolderThatCannotBeMadeIsAnError) {
  TempDir data;
  std::ofstream(data.path() / "file") << "not a folder";
  FlashNote note(data.path() / "file" / "zelflash", "ZEL0001");
  FlashRecord record;
  record.eraseAhead(Region::bootloader);
  const Result kept = note.keep(record);
  ASSERT_FALSE(kept);
  EXPECT_THAT(kept.error().text(), ::testing::StartsWith("Create "));
}

}  // namespace
}  // namespace zel::flashing
