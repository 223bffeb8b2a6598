#include "flashing/flash_settings.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/crc32.h"
#include "flashing/flash_map.h"
#include "platform/paths.h"

namespace zel::flashing {
namespace {

// The folder as UTF-8 text: the folder beside the executable may hold any characters, and on
// Windows a path's plain string() is in the C library's locale (or throws for what it cannot
// convert).
std::string folderText(const std::filesystem::path& imageDir) {
  return imageDir.empty() ? std::string(".") : platform::utf8Text(imageDir);
}

// The text of the failure for an image of `size` bytes, more than its room allows.
using TooLarge = std::function<std::string(std::int64_t size)>;

// The image `name` in `imageDir`, read whole into memory once, when it is no larger than `room`
// bytes: the size is checked first, so that a huge file (a sparse one of gigabytes) is refused at
// once, and the read stops past `room` if the file grew meanwhile.
std::expected<ImageFile, Error> imageWithin(const std::filesystem::path& imageDir,
                                            const std::string& name, std::int64_t room,
                                            const TooLarge& tooLarge) {
  const std::filesystem::path path = imageDir / platform::pathFromUtf8(name);
  const std::string folder = folderText(imageDir);
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (!std::filesystem::exists(status)) {
    return fail(fmt::format(
        "Image file {} not found in folder {}: put the image there, under exactly this name", name,
        folder));
  }
  if (!std::filesystem::is_regular_file(status)) {
    return fail(fmt::format(
        "Image file {} in folder {} is not a regular file: put the image file itself there", name,
        folder));
  }
  const auto sizeOnDisk = std::filesystem::file_size(path, ec);
  if (!ec && sizeOnDisk > static_cast<std::uintmax_t>(room)) {
    return fail(tooLarge(static_cast<std::int64_t>(sizeOnDisk)));
  }
  const auto unreadable = [&] {
    return fail(fmt::format(
        "Image file {} in folder {} cannot be read: allow this user to read it, or put a readable "
        "copy there",
        name, folder));
  };
  // Opened as the file server would: a file we can see but not read is as bad as a missing one.
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return unreadable();
  }
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  bytes->reserve(ec ? 0 : static_cast<std::size_t>(sizeOnDisk));
  std::array<char, 64 * 1024> buffer;
  while (file) {
    file.read(buffer.data(), buffer.size());
    const auto got = static_cast<std::size_t>(file.gcount());
    bytes->insert(bytes->end(), buffer.data(), buffer.data() + got);
    if (static_cast<std::int64_t>(bytes->size()) > room) {
      return fail(tooLarge(static_cast<std::int64_t>(bytes->size())));  // it grew: at least this
    }
  }
  if (!file.eof()) {
    return unreadable();
  }
  if (bytes->empty()) {
    return fail(fmt::format("Image file {} in folder {} is empty: put the whole image there", name,
                            folder));
  }
  Crc32 crc;
  crc.update(*bytes);
  const auto size = static_cast<std::int64_t>(bytes->size());
  return ImageFile{name, size, crc.value(), std::move(bytes)};
}

}  // namespace

std::int64_t systemImageRoom() {
  return kBoardFlash.systemImageRoom();
}

std::expected<ImageFile, Error> imageFileIn(const std::filesystem::path& imageDir,
                                            const std::string& name) {
  return imageWithin(imageDir, name, std::numeric_limits<std::int64_t>::max(),
                     [](std::int64_t) { return std::string(); });
}

std::optional<std::uint32_t> sectorCrc32(const ImageFile& image, std::uint32_t offset,
                                         std::uint32_t sectorSize) {
  if (!image.bytes) {
    return std::nullopt;
  }
  const std::vector<std::uint8_t>& bytes = *image.bytes;
  Crc32 crc;
  const std::size_t from = std::min<std::size_t>(offset, bytes.size());
  const std::size_t to = std::min<std::size_t>(std::size_t{offset} + sectorSize, bytes.size());
  crc.update(std::span(bytes).subspan(from, to - from));
  const std::vector<std::uint8_t> erased(sectorSize - (to - from), 0xff);
  crc.update(erased);
  return crc.value();
}

std::uint32_t erasedCrc32(std::uint32_t length) {
  const std::vector<std::uint8_t> erased(length, 0xff);
  return crc32(erased);
}

ImageFile imageOf(std::string name, std::vector<std::uint8_t> bytes) {
  const auto size = static_cast<std::int64_t>(bytes.size());
  const std::uint32_t crc = crc32(bytes);
  return ImageFile{std::move(name), size, crc,
                   std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))};
}

std::expected<Images, Error> imagesIn(const std::filesystem::path& imageDir) {
  const std::string folder = folderText(imageDir);
  const std::string bootloaderName(kBootloaderImageName);
  auto bootloader =
      imageWithin(imageDir, bootloaderName, kBootloaderRegionSize, [&](std::int64_t size) {
        return fmt::format(
            "Image file {} in folder {} is {} bytes, more than the bootloader's region of {} "
            "bytes (0x{:x}): it is no bootloader image for this board; put the board's "
            "bootloader image there",
            bootloaderName, folder, size, kBootloaderRegionSize, kBootloaderRegionSize);
      });
  if (!bootloader) {
    return std::unexpected(bootloader.error());
  }
  const std::string systemName(kSystemImageName);
  const std::int64_t room = systemImageRoom();
  auto systemImage = imageWithin(imageDir, systemName, room, [&](std::int64_t size) {
    return fmt::format(
        "Image file {} in folder {} is {} bytes, more than the {} bytes (0x{:x}) the board's "
        "flash has for the system image from 0x{:x} to its end: it is no system image for this "
        "board; put the board's system image there",
        systemName, folder, size, room, room, kBoardFlash.systemImage);
  });
  if (!systemImage) {
    return std::unexpected(systemImage.error());
  }
  return Images{*bootloader, *systemImage};
}

FlashSettings makeFlashSettings(bool replaceBootloader, const std::string& targetBoard,
                                const std::string& serverIp, const std::string& boardIp,
                                const Images& images) {
  return FlashSettings{replaceBootloader, serverIp,           boardIp,
                       images.bootloader, images.systemImage, targetBoard};
}

}  // namespace zel::flashing
