#include "driver/file_checks.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/paths.h"
#include "support/program_folder.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace zel::driver {
namespace {

namespace fs = std::filesystem;

void writeBytes(const fs::path& path, std::size_t size) {
  std::ofstream(path, std::ios::binary) << std::string(size, 'b');
}

TEST(FileChecksTest, AGoodFolderGivesBothImagesReadOnce) {
  test::ProgramFolder folder;
  writeBytes(folder.bootloaderImage(), 1000);
  writeBytes(folder.systemImage(), 2000);
  auto images = checkFiles(folder.path());
  ASSERT_TRUE(images) << images.error().text();
  // The CRC-32 values are zlib's for the same bytes.
  EXPECT_EQ(images->bootloader,
            (flashing::ImageFile{std::string(flashing::kBootloaderImageName), 1000, 0xb604a24f}));
  EXPECT_EQ(images->systemImage.size, 2000);
  // Their bytes kept, for the file server: what the size and the CRC-32 are of.
  ASSERT_TRUE(images->bootloader.bytes && images->systemImage.bytes);
  EXPECT_EQ(*images->bootloader.bytes, std::vector<std::uint8_t>(1000, 'b'));
  EXPECT_EQ(*images->systemImage.bytes, std::vector<std::uint8_t>(2000, 'b'));
  const auto held = heldFiles(*images);
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].name, flashing::kBootloaderImageName);
  EXPECT_EQ(held[0].bytes, images->bootloader.bytes);
  EXPECT_EQ(held[1].name, flashing::kSystemImageName);
  EXPECT_EQ(held[1].bytes, images->systemImage.bytes);
}

// Each file the update needs, spoilt in turn: the stop names the file, what is wrong (the limit it
// breaks) and what to do.
TEST(FileChecksTest, EachSpoiltFileIsNamedWithWhatToDo) {
  using Spoil = std::function<void(const test::ProgramFolder&)>;
  auto remove = [](fs::path (test::ProgramFolder::*file)() const) -> Spoil {
    return [file](const test::ProgramFolder& f) { fs::remove((f.*file)()); };
  };
  auto directory = [](fs::path (test::ProgramFolder::*file)() const) -> Spoil {
    return [file](const test::ProgramFolder& f) {
      fs::remove((f.*file)());
      fs::create_directory((f.*file)());
    };
  };
  const std::string boot(flashing::kBootloaderImageName);
  const std::string sys(flashing::kSystemImageName);
#ifdef _WIN32
  const std::string tool = "avrdude.exe";
#else
  const std::string tool = "avrdude";
#endif
  const struct {
    const char* name;
    Spoil spoil;
    std::string says;  // after the folder's path
  } cases[] = {
      {"the bootloader missing", remove(&test::ProgramFolder::bootloaderImage),
       "Image file " + boot +
           " not found in folder @/tftp: put the image there, under exactly "
           "this name"},
      {"a bootloader of 300,000 bytes",
       [](const test::ProgramFolder& f) { writeBytes(f.bootloaderImage(), 300000); },
       "Image file " + boot +
           " in folder @/tftp is 300000 bytes, more than the bootloader's "
           "region of 262144 bytes (0x40000): it is no bootloader image for this board; put the "
           "board's bootloader image there"},
      {"a bootloader one byte too big",
       [](const test::ProgramFolder& f) { writeBytes(f.bootloaderImage(), 0x40001); },
       "Image file " + boot +
           " in folder @/tftp is 262145 bytes, more than the bootloader's "
           "region of 262144 bytes (0x40000): it is no bootloader image for this board; put the "
           "board's bootloader image there"},
      // Sparse: refused on its size, before a byte of it is read.
      {"a system image of 5 GB",
       [](const test::ProgramFolder& f) {
         writeBytes(f.systemImage(), 0);
         fs::resize_file(f.systemImage(), 5'000'000'000);
       },
       "Image file " + sys +
           " in folder @/tftp is 5000000000 bytes, more than the 16449536 bytes (0xfb0000) the "
           "board's flash has for the system image from 0x9f050000 to its end: it is no system "
           "image for this board; put the board's system image there"},
      {"a system image one byte over the flash's end",
       [](const test::ProgramFolder& f) { writeBytes(f.systemImage(), 0xfb0001); },
       "Image file " + sys +
           " in folder @/tftp is 16449537 bytes, more than the 16449536 bytes (0xfb0000) the "
           "board's flash has for the system image from 0x9f050000 to its end: it is no system "
           "image for this board; put the board's system image there"},
      {"the system image empty",
       [](const test::ProgramFolder& f) { writeBytes(f.systemImage(), 0); },
       "Image file " + sys + " in folder @/tftp is empty: put the whole image there"},
      {"the system image a folder", directory(&test::ProgramFolder::systemImage),
       "Image file " + sys +
           " in folder @/tftp is not a regular file: put the image file itself "
           "there"},
      {"avrdude missing", remove(&test::ProgramFolder::tool),
       "The programmer tool @/avr/bin/" + tool +
           " not found: put avrdude there as it ships with "
           "zelflash"},
      {"avrdude a folder", directory(&test::ProgramFolder::tool),
#ifdef _WIN32
       // Windows runs any regular file; a folder is no program file at all.
       "The programmer tool @/avr/bin/avrdude.exe not found: put avrdude there as it ships with "
       "zelflash"},
#else
       "The programmer tool @/avr/bin/avrdude is not a regular file: put avrdude there as it "
       "ships with zelflash"},
#endif
      {"avrdude.conf missing", remove(&test::ProgramFolder::configuration),
       "avrdude's configuration file @/avr/etc/avrdude.conf not found: put avrdude.conf there as "
       "it ships with zelflash"},
      {"the sketch a folder", directory(&test::ProgramFolder::sketch),
       "The serial-terminal sketch @/avr/ZelSerialTerminal.kst.hex is not a regular file: put "
       "ZelSerialTerminal.kst.hex, the sketch for the board's ATmega32U4, there"},
  };
  for (const auto& c : cases) {
    test::ProgramFolder folder;
    c.spoil(folder);
    auto images = checkFiles(folder.path());
    ASSERT_FALSE(images) << c.name;
    std::string want = c.says;
    want.replace(want.find('@'), 1, platform::utf8Text(folder.path()));
    EXPECT_EQ(platform::pathFromUtf8(images.error().text()).make_preferred(),
              platform::pathFromUtf8(want).make_preferred())
        << c.name;
  }
}

TEST(FileChecksTest, ImagesThatFillTheirRegionsExactlyAreTaken) {
  test::ProgramFolder folder;
  writeBytes(folder.bootloaderImage(), 0x40000);
  writeBytes(folder.systemImage(), 0xfb0000);
  auto images = checkFiles(folder.path());
  ASSERT_TRUE(images) << images.error().text();
  EXPECT_EQ(images->bootloader.size, 0x40000);
  EXPECT_EQ(images->systemImage.size, 0xfb0000);
}

#ifndef _WIN32
TEST(FileChecksTest, AToolWithoutTheExecutePermissionIsNamed) {
  test::ProgramFolder folder;
  fs::permissions(folder.tool(), fs::perms::owner_read | fs::perms::owner_write);
  if (::access(folder.tool().c_str(), X_OK) == 0) {
    GTEST_SKIP() << "running with rights that run any file";
  }
  auto images = checkFiles(folder.path());
  ASSERT_FALSE(images);
  EXPECT_EQ(images.error().text(), "The programmer tool " + folder.tool().string() +
                                       " may not be run: it lacks the execute permission: put "
                                       "avrdude there as it ships with zelflash");
}
#endif

}  // namespace
}  // namespace zel::driver
