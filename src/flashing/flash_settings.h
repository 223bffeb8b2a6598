// The settings of one update as the flashing dialogue receives them.
//
// The driver builds one FlashSettings before the first flashing attempt; each attempt works on its
// own copy, whose addresses its address set-ups may move on. What an attempt leaves in the flash
// (a bootloader written whole, a region being written) is in the run's flash record
// (flashing/flash_record.h); the addresses of the attempt after a failed one are moved on by
// runFlashingAttempts (flashing/attempts.h).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zel::flashing {

// The two images in the image directory ("tftp" beside the executable), by their bare names: the
// names U-Boot asks the file server for. They do not depend on the board name.
inline constexpr std::string_view kBootloaderImageName = "u-boot-kestrel-lede.bin";
inline constexpr std::string_view kSystemImageName =
    "ledezel-17.11-r6773+1-8dd3a6e-ar71xx-generic-kestrel-zel-squashfs-sysupgrade.bin";

// The bytes of an image as they were read once; shared, never changed.
using ImageBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// One image in the image directory: the bare file name the bootloader asks the file server for,
// the file's length in bytes, and the CRC-32 of its bytes (base/crc32.h), which the flash must
// give back once the image has been written. `bytes` holds those bytes as they were read, when
// they were kept: the file server serves them (not the file, which may change meanwhile), so
// that the size and the CRC-32 the dialogue checks are those of what the board downloads.
struct ImageFile {
  std::string name;
  std::int64_t size = 0;
  std::uint32_t crc32 = 0;
  ImageBytes bytes = nullptr;

  // The same image: name, size and CRC-32 (which stands for the bytes).
  friend bool operator==(const ImageFile& a, const ImageFile& b) {
    return a.name == b.name && a.size == b.size && a.crc32 == b.crc32;
  }
};

// The CRC-32 that `sectorSize` bytes of flash from `offset` into the image's region give once
// the image has been erased in and copied there: the image's bytes in that range, the rest
// erased flash (0xFF). Empty when the image's bytes are not kept.
[[nodiscard]] std::optional<std::uint32_t> sectorCrc32(const ImageFile& image, std::uint32_t offset,
                                                       std::uint32_t sectorSize);
// The CRC-32 of `length` bytes of erased flash (0xFF each).
[[nodiscard]] std::uint32_t erasedCrc32(std::uint32_t length);
// An image made from its bytes, as imageFileIn makes it from a file.
[[nodiscard]] ImageFile imageOf(std::string name, std::vector<std::uint8_t> bytes);

struct FlashSettings {
  bool replaceBootloader = false;  // -bl: replace even the installed bootloader
  std::string serverIp;            // the host's IPv4 address, dotted quad
  std::string boardIp;             // the board's IPv4 address, dotted quad
  ImageFile bootloaderImage;
  ImageFile systemImage;
  std::string targetBoard;  // the board name (-board)
};

// The bootloader's region of the flash (0x9f000000 up to the environment at 0x9f040000): a
// bootloader image must fit it, or its copy would run over the environment into the system image.
inline constexpr std::int64_t kBootloaderRegionSize = 0x40000;
// The system image's room: from 0x9f050000 to the end of the board's flash (flash_map.h). U-Boot
// would refuse an erase past the flash's end, but only after the whole download.
[[nodiscard]] std::int64_t systemImageRoom();

// The image `name` in `imageDir` with its size and CRC-32, both from one read of the whole file,
// and its bytes, kept. Fails, naming the file and the folder and saying what to do, when the file
// is missing, is not a regular file, cannot be opened or read or is empty: U-Boot prints no byte
// count for an empty download, so the dialogue could only run out of time on it.
[[nodiscard]] std::expected<ImageFile, Error> imageFileIn(const std::filesystem::path& imageDir,
                                                          const std::string& name);

// Both images of an update, as the file checks at its start found them.
struct Images {
  ImageFile bootloader;
  ImageFile systemImage;
};

// Both images of `imageDir`, each read once (imageFileIn) with its bytes kept, the bootloader no
// larger than kBootloaderRegionSize and the system image no larger than systemImageRoom(), each
// size checked before the file is read; the first failure, which names both sizes for an image
// too large. Both are needed whether or not the bootloader is to be written: an attempt may find
// an old bootloader and replace it. The driver reads them before anything else of an update
// (driver/file_checks.h) and keeps them for the run; the file server serves these bytes, so a file
// that changes on disk afterwards changes nothing of the update.
[[nodiscard]] std::expected<Images, Error> imagesIn(const std::filesystem::path& imageDir);

// The settings of an update: the -bl and -board values, the settled addresses and the images.
[[nodiscard]] FlashSettings makeFlashSettings(bool replaceBootloader,
                                              const std::string& targetBoard,
                                              const std::string& serverIp,
                                              const std::string& boardIp, const Images& images);

}  // namespace zel::flashing
