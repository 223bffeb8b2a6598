// The read-back of a region of the board's flash, and the check of a write by it: the board's
// CRC-32 of the region (U-Boot's crc32 over the image's length) against the image's. Every rule
// about what a read-back proves, and what the attempt may do after it, belongs here. Internal to
// the flashing module.
#pragma once

#include <cstdint>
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

// Runs the read-back `table` (bootloaderCheckBatch or systemImageCheckBatch) of `image`.
[[nodiscard]] ReadBack readBack(Attempt& a, const BatchTable& table, const ImageFile& image);

// The read-back of `image` just written to flash, with `table`: passes when the board's CRC-32
// of the region is the image's (`*same` is then set, when given). Fails with the batch's error,
// or when the checksums differ with "the WHAT read back from flash does not match NAME: CRC-32
// X, the file's Y". A bootloader that cannot read it back passes, with a line in the log and a
// hint that the write was not read back.
[[nodiscard]] FlashResult checkWrite(Attempt& a, const BatchTable& table, const ImageFile& image,
                                     std::string_view what, bool* same = nullptr);

}  // namespace zel::flashing
