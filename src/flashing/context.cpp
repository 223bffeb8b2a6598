#include "flashing/context.h"

#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "platform/paths.h"

namespace zel::flashing {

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

std::expected<firmwareFile, Error> firmwareFileIn(const std::filesystem::path& imageDir,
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
  return firmwareFile{name, *size};
}

std::expected<context, Error> makeContext(bool& flashBootloader, std::string& targetBoard,
                                          const std::string& serverAddr, const std::string& ipAddr,
                                          const std::filesystem::path& imageDir) {
  auto bootloader = firmwareFileIn(imageDir, std::string(kBootloaderImageName));
  if (!bootloader) {
    return std::unexpected(bootloader.error());
  }
  auto sysupgrade = firmwareFileIn(imageDir, std::string(kSysupgradeImageName));
  if (!sysupgrade) {
    return std::unexpected(sysupgrade.error());
  }
  return context{flashBootloader, serverAddr, ipAddr, *bootloader, *sysupgrade, targetBoard};
}

}  // namespace zel::flashing
