#include "flashing/flash_settings.h"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/paths.h"

namespace zel::flashing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class ImageFileTest : public ::testing::Test {
 protected:
  ImageFileTest() {
    // A folder name beyond ASCII, as a user's download folder may have: messages name it in
    // UTF-8.
    dir = fs::temp_directory_path() /
          platform::pathFromUtf8("zel-bilder-f\xc3\xbcr-" + std::to_string(::getpid()) + "-" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
  }
  ~ImageFileTest() override {
    std::error_code ec;
    fs::permissions(dir / "locked.bin", fs::perms::owner_all, ec);
    fs::remove_all(dir, ec);
  }
  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
  }

  fs::path dir;
};

// The CRC-32 values are zlib's for the same bytes.
TEST_F(ImageFileTest, ImageWithItsSizeAndCrc) {
  write("u-boot-kestrel-lede.bin", std::string(196608, '\xff'));
  const auto file = imageFileIn(dir, "u-boot-kestrel-lede.bin");
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(*file, (ImageFile{"u-boot-kestrel-lede.bin", 196608, 0x523f1d19}));
}

TEST_F(ImageFileTest, UnusableImageIsAnErrorNamingFileAndFolder) {
  write("empty.bin", "");
  fs::create_directory(dir / "folder.bin");
  struct {
    const char* name;
    const char* says;
  } cases[] = {
      {"missing.bin", "not found"},
      {"empty.bin", "is empty"},
      {"folder.bin", "is not a regular file"},
  };
  for (const auto& c : cases) {
    const auto file = imageFileIn(dir, c.name);
    ASSERT_FALSE(file) << c.name;
    EXPECT_THAT(file.error().text(), HasSubstr(c.name));
    EXPECT_THAT(file.error().text(), HasSubstr(platform::utf8Text(dir)));
    EXPECT_THAT(file.error().text(), HasSubstr(c.says));
  }
}

TEST_F(ImageFileTest, UnreadableImageIsAnError) {
  write("locked.bin", "abc");
  fs::permissions(dir / "locked.bin", fs::perms::none);
  if (std::ifstream(dir / "locked.bin")) {
    GTEST_SKIP() << "running with rights that read any file";
  }
  const auto file = imageFileIn(dir, "locked.bin");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text(), "Image file locked.bin in folder " + platform::utf8Text(dir) +
                                     " cannot be read: allow this user to read it, or put a "
                                     "readable copy there");
}

TEST_F(ImageFileTest, FlashSettingsHoldTheOptionsAndBothImages) {
  write(std::string(kBootloaderImageName), std::string(1000, 'b'));
  write(std::string(kSystemImageName), std::string(2000, 's'));
  auto images = imagesIn(dir);
  ASSERT_TRUE(images) << images.error().text();
  const FlashSettings settings = makeFlashSettings(true, "Kite", "10.0.0.5", "10.0.0.24", *images);

  EXPECT_EQ(settings.bootloaderImage,
            (ImageFile{std::string(kBootloaderImageName), 1000, 0xb604a24f}));
  EXPECT_EQ(settings.systemImage, (ImageFile{std::string(kSystemImageName), 2000, 0x268bb090}));
  EXPECT_EQ(settings.serverIp, "10.0.0.5");
  EXPECT_EQ(settings.boardIp, "10.0.0.24");
  EXPECT_TRUE(settings.replaceBootloader);
  EXPECT_EQ(settings.targetBoard, "Kite");
}

TEST_F(ImageFileTest, FlashSettingsNeedBothImagesEvenWithoutTheBootloaderChoice) {
  write(std::string(kSystemImageName), "s");
  auto images = imagesIn(dir);
  ASSERT_FALSE(images);
  EXPECT_EQ(images.error().text(), "Image file u-boot-kestrel-lede.bin not found in folder " +
                                       platform::utf8Text(dir) +
                                       ": put the image there, under exactly this name");
}

}  // namespace
}  // namespace zel::flashing
