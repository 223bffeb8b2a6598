// The read-back of a region of the board's flash, and the check of a write by it: the board's
// CRC-32 of the region (U-Boot's crc32 over the image's length) against the image's. Every rule
// about what a read-back proves, and what the attempt may do after it, belongs here. Internal to
// the flashing module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "flashing/attempt_state.h"
#include "flashing/batch_runner.h"
#include "flashing/batches.h"
#include "flashing/flash_result.h"
#include "flashing/flash_settings.h"

namespace zel::flashing {

// What a read-back of a region showed.
struct ReadBack {
  enum class Is {
    same,     // the board's CRC-32 of the region is the image's
    differs,  // it is another
    unknown,  // the board cannot read it back: no crc32, or no checksum in its answer
    failed,   // the batch failed (time-out, console gone)
  };
  Is is = Is::failed;
  std::uint32_t crc = 0;  // the board's, for `differs`
  TableResult result;
};

// What the bootloader's region shows read back sector by sector, where it is not the image.
struct SectorsReadBack {
  enum class Is {
    cut,      // a sector reads as erased flash where the image's does not: an erase or a copy
              // from the region's start was stopped partway, and U-Boot runs only from memory
    other,    // no such sector: another build of the bootloader
    unknown,  // no checksum for some sector
    failed,   // the batch failed
  };
  Is is = Is::failed;
  std::uint32_t erased = 0;   // how many of the region's sectors read as erased flash
  std::uint32_t sectors = 0;  // the region's sectors
  TableResult result;
};

// Reads the bootloader region back sector by sector at `prompt` (bootloaderSectorsBatch) and
// compares each with `image`'s sector (its bytes, the rest erased flash). Without the image's
// bytes, only a sector that reads as erased where the image reaches counts as cut.
[[nodiscard]] SectorsReadBack readSectors(Attempt& a, const std::string& prompt,
                                          const ImageFile& image);

// What cmp.b of a region with the download showed.
struct Compare {
  enum class Is {
    same,     // no "!=", and as many bytes the same as the image has
    differs,  // a first difference (`flashByte`: the region's byte there), or fewer the same
    unknown,  // no cmp command
    failed,   // the batch failed
  };
  Is is = Is::failed;
  std::int64_t sameBytes = 0;
  std::optional<std::uint8_t> flashByte;
  TableResult result;
};

// Why nothing of the bootloader is erased on a board at `promptName` + ">" that reads nothing
// back.
[[nodiscard]] std::string noReadBackError(std::string_view promptName);

// Runs compareBatch of the region at `address` with the download of `image`, at `prompt`.
[[nodiscard]] Compare compareWithDownload(Attempt& a, std::uint32_t address, const ImageFile& image,
                                          const std::string& prompt);

// Runs the read-back `table` (bootloaderCheckBatch or systemImageCheckBatch) of `image`.
[[nodiscard]] ReadBack readBack(Attempt& a, const BatchTable& table, const ImageFile& image);

// The read-back of `image` just written to flash, with `table`: passes when the board's CRC-32
// of the region is the image's (`*same` is then set, when given). Fails with the batch's error,
// or when the checksums differ with "the WHAT read back from flash does not match NAME: CRC-32
// X, the file's Y". A bootloader that cannot read it back passes, with a line in the log and a
// hint that the write was not read back.
[[nodiscard]] FlashResult checkWrite(Attempt& a, const BatchTable& table, const ImageFile& image,
                                     std::string_view what, bool* same = nullptr);

// The read-back of the bootloader just written from `prompt`, which is never trusted without one:
// by crc32, or, where the board gives no checksum, by cmp.b with the download still at $fileaddr.
// Passes when either shows the image; fails with the batch's error, or when the region differs
// with "the bootloader read back from flash does not match NAME: ...", or when neither command
// reads it back.
[[nodiscard]] FlashResult checkBootloaderWrite(Attempt& a, const std::string& prompt,
                                               const ImageFile& image);

}  // namespace zel::flashing
