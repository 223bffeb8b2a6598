#include "flashing/context.h"

#include <array>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "base/crc32.h"
#include "platform/paths.h"

namespace zel::flashing {
namespace {

// The CRC-32 of the file at `path`, read in full; it must hold exactly `size` bytes.
std::expected<std::uint32_t, Error> fileCrc32(const std::filesystem::path& path,
                                              std::int64_t size) {
  std::ifstream file(path, std::ios::binary);
  Crc32 crc;
  std::array<char, 64 * 1024> buffer;
  std::int64_t total = 0;
  while (file) {
    file.read(buffer.data(), buffer.size());
    const auto got = static_cast<std::size_t>(file.gcount());
    crc.update({reinterpret_cast<const std::uint8_t*>(buffer.data()), got});
    total += static_cast<std::int64_t>(got);
  }
  if (!file.eof() || total != size) {
    return fail("cannot be read");
  }
  return crc.value();
}

}  // namespace

std::expected<std::int64_t, Error> getFileSize(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) {
    return fail("cannot be opened");
  }
  const std::streamoff size = file.tellg();
  if (size < 0) {
    return fail("cannot be read");
  }
  return static_cast<std::int64_t>(size);
}

std::expected<ImageFile, Error> imageFileIn(const std::filesystem::path& imageDir,
                                            const std::string& name) {
  const std::filesystem::path path = imageDir / platform::pathFromUtf8(name);
  // As UTF-8 text: the folder beside the executable may hold any characters, and on Windows a
  // path's plain string() is in the C library's locale (or throws for what it cannot convert).
  const std::string folder = imageDir.empty() ? std::string(".") : platform::utf8Text(imageDir);
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (!std::filesystem::exists(status)) {
    return fail(fmt::format("Image file {} not found in folder {}", name, folder));
  }
  if (!std::filesystem::is_regular_file(status)) {
    return fail(fmt::format("Image file {} in folder {} is not a regular file", name, folder));
  }
  // Opened as the file server will: a file we can see but not read is as bad as a missing one.
  auto size = getFileSize(path);
  if (!size) {
    return fail(fmt::format("Image file {} in folder {} cannot be read", name, folder));
  }
  if (*size == 0) {
    return fail(fmt::format("Image file {} in folder {} is empty", name, folder));
  }
  auto crc = fileCrc32(path, *size);
  if (!crc) {
    return fail(fmt::format("Image file {} in folder {} cannot be read", name, folder));
  }
  return ImageFile{name, *size, *crc};
}

std::expected<FlashSettings, Error> makeContext(bool flashBootloader,
                                                const std::string& targetBoard,
                                                const std::string& serverAddr,
                                                const std::string& ipAddr,
                                                const std::filesystem::path& imageDir) {
  auto bootloader = imageFileIn(imageDir, std::string(kBootloaderImageName));
  if (!bootloader) {
    return std::unexpected(bootloader.error());
  }
  auto sysupgrade = imageFileIn(imageDir, std::string(kSysupgradeImageName));
  if (!sysupgrade) {
    return std::unexpected(sysupgrade.error());
  }
  return FlashSettings{flashBootloader, serverAddr, ipAddr, *bootloader, *sysupgrade, targetBoard};
}

}  // namespace zel::flashing
