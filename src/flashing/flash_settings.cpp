#include "flashing/flash_settings.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "base/crc32.h"
#include "platform/paths.h"

namespace zel::flashing {
namespace {

struct SizeAndCrc {
  std::int64_t size = 0;
  std::uint32_t crc32 = 0;
  std::vector<std::uint8_t> bytes;  // up to kBootloaderRegionSize + 1 of them
};

// The length and CRC-32 of the file at `path`, from one read to its end.
std::expected<SizeAndCrc, Error> readWhole(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return fail("cannot be opened");
  }
  Crc32 crc;
  std::vector<std::uint8_t> bytes;
  std::array<char, 64 * 1024> buffer;
  std::int64_t total = 0;
  while (file) {
    file.read(buffer.data(), buffer.size());
    const auto got = static_cast<std::size_t>(file.gcount());
    const std::span<const std::uint8_t> piece(reinterpret_cast<const std::uint8_t*>(buffer.data()),
                                              got);
    crc.update(piece);
    if (total <= kBootloaderRegionSize) {
      bytes.insert(bytes.end(), piece.begin(), piece.end());
    }
    total += static_cast<std::int64_t>(got);
  }
  if (!file.eof()) {
    return fail("cannot be read");
  }
  if (total > kBootloaderRegionSize) {
    bytes.clear();
  }
  return SizeAndCrc{total, crc.value(), std::move(bytes)};
}

// The folder as UTF-8 text: the folder beside the executable may hold any characters, and on
// Windows a path's plain string() is in the C library's locale (or throws for what it cannot
// convert).
std::string folderText(const std::filesystem::path& imageDir) {
  return imageDir.empty() ? std::string(".") : platform::utf8Text(imageDir);
}

}  // namespace

std::expected<ImageFile, Error> imageFileIn(const std::filesystem::path& imageDir,
                                            const std::string& name) {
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
  // Opened as the file server will: a file we can see but not read is as bad as a missing one.
  auto read = readWhole(path);
  if (!read) {
    return fail(fmt::format(
        "Image file {} in folder {} cannot be read: allow this user to read it, or put a readable "
        "copy there",
        name, folder));
  }
  if (read->size == 0) {
    return fail(fmt::format("Image file {} in folder {} is empty: put the whole image there", name,
                            folder));
  }
  ImageFile image{name, read->size, read->crc32};
  if (!read->bytes.empty()) {
    image.bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(read->bytes));
  }
  return image;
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
  ImageFile image{std::move(name), static_cast<std::int64_t>(bytes.size()), crc32(bytes)};
  if (image.size <= kBootloaderRegionSize) {
    image.bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  }
  return image;
}

std::expected<Images, Error> imagesIn(const std::filesystem::path& imageDir) {
  auto bootloader = imageFileIn(imageDir, std::string(kBootloaderImageName));
  if (!bootloader) {
    return std::unexpected(bootloader.error());
  }
  if (bootloader->size > kBootloaderRegionSize) {
    return fail(fmt::format(
        "Image file {} in folder {} is {} bytes, more than the bootloader's region of {} bytes "
        "(0x{:x}): it is no bootloader image for this board; put the board's bootloader image "
        "there",
        bootloader->name, folderText(imageDir), bootloader->size, kBootloaderRegionSize,
        kBootloaderRegionSize));
  }
  auto systemImage = imageFileIn(imageDir, std::string(kSystemImageName));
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
