// The settings of one update as the flashing dialogue receives them.
//
// The driver builds one FlashSettings before the first flashing attempt; each attempt works on its
// own copy. What an attempt learns that later attempts and the driver need (the bootloader must
// be replaced from now on, the addresses moved on) comes back in its result, and the caller
// applies it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zel::flashing {

// The two images in the image directory ("tftp" beside the executable), by their bare names: the
// names U-Boot asks the file server for. They do not depend on the board name.
inline constexpr std::string_view kBootloaderImageName = "u-boot-kestrel-lede.bin";
inline constexpr std::string_view kSysupgradeImageName =
    "ledezel-17.11-r6773+1-8dd3a6e-ar71xx-generic-kestrel-zel-squashfs-sysupgrade.bin";

// One image in the image directory: the bare file name the bootloader asks the file server for,
// the file's length in bytes, and the CRC-32 of its bytes (base/crc32.h), which the flash must
// give back once the image has been written.
struct ImageFile {
  std::string name;
  std::int64_t size = 0;
  std::uint32_t crc32 = 0;

  friend bool operator==(const ImageFile&, const ImageFile&) = default;
};

struct FlashSettings {
  bool flashBootloader = false;  // replace the bootloader (-bl, or an old one was found)
  std::string serverAddr;        // the host's IPv4 address, dotted quad
  std::string ipAddr;            // the board's IPv4 address, dotted quad
  ImageFile bootloaderFirmware;
  ImageFile sysupgradeFirmware;
  std::string targetBoard;  // the board name (-board)
};

// Opens the file at `path` and returns its size in bytes.
[[nodiscard]] std::expected<std::int64_t, Error> getFileSize(const std::filesystem::path& path);

// The image `name` in `imageDir` with its size and CRC-32, read once in full. Fails, naming the
// file and the folder, when the file is missing, is not a regular file, cannot be opened or read or
// is empty: U-Boot prints no byte count for an empty download, so the dialogue could only run out
// of time on it. The driver turns the failure into a fatal stop before anything is sent to the
// board.
[[nodiscard]] std::expected<ImageFile, Error> imageFileIn(const std::filesystem::path& imageDir,
                                                          const std::string& name);

// The settings of an update: the -bl and -board values, the settled addresses, and both images
// of `imageDir` with their sizes and checksums (taken whether or not the bootloader is to be
// written). Fails as imageFileIn does, for the first unusable image.
[[nodiscard]] std::expected<FlashSettings, Error> makeContext(
    bool flashBootloader, const std::string& targetBoard, const std::string& serverAddr,
    const std::string& ipAddr, const std::filesystem::path& imageDir);

}  // namespace zel::flashing
