#include "driver/file_checks.h"

#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "platform/paths.h"
#include "platform/process.h"
#include "upload/upload.h"

namespace zel::driver {
namespace {

// What is wrong with a file that must be there and be read: "not found", "is not a regular file",
// "cannot be read"; nothing when it can be read.
std::optional<std::string> unreadable(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (!std::filesystem::exists(status)) {
    return "not found";
  }
  if (!std::filesystem::is_regular_file(status)) {
    return "is not a regular file";
  }
  if (!std::ifstream(path, std::ios::binary)) {
    return "cannot be read";
  }
  return std::nullopt;
}

}  // namespace

std::expected<flashing::Images, Error> checkFiles(const std::filesystem::path& execDir) {
  auto images = flashing::imagesIn(execDir / "tftp");
  if (!images) {
    return std::unexpected(images.error());
  }
  const upload::Tooling tooling = upload::toolingIn(execDir);
  if (auto tool = platform::runnableFile(tooling.tool); !tool) {
    return fail(fmt::format("The programmer tool {}: put avrdude there as it ships with zelflash",
                            tool.error().text()));
  }
  // The configuration's path as avrdude gets it is text with a forward slash; this is the same
  // file, as a path of this system.
  const std::filesystem::path configuration = tooling.binDir / "etc" / "avrdude.conf";
  if (auto problem = unreadable(configuration)) {
    return fail(fmt::format(
        "avrdude's configuration file {} {}: put avrdude.conf there as it ships with zelflash",
        platform::utf8Text(configuration), *problem));
  }
  if (auto problem = unreadable(tooling.sketch)) {
    return fail(fmt::format(
        "The serial-terminal sketch {} {}: put ZelSerialTerminal.kst.hex, the sketch for the "
        "board's ATmega32U4, there",
        platform::utf8Text(tooling.sketch), *problem));
  }
  return images;
}

std::vector<fileserver::HeldFile> heldFiles(const flashing::Images& images) {
  return {{images.bootloader.name, images.bootloader.bytes},
          {images.systemImage.name, images.systemImage.bytes}};
}

}  // namespace zel::driver
