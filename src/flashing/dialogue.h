// The state of one flashing attempt and the pieces its steps share: running a table as a batch,
// the address set-up and the read-back of a write. Internal to the flashing module.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "expect/expecter.h"
#include "flashing/batches.h"
#include "flashing/context.h"
#include "flashing/flash.h"
#include "flashing/flash_map.h"

namespace zel::flashing {

struct Dialogue {
  expect::Expecter& exp;
  FlashSettings ctx;  // the attempt's own copy: address set-ups replace its addresses
  const Host& host;
  std::string promptName;  // the prompt name in front of ">"
  // The bootloader region may be half-written (flash.h's HalfWritten): set when an erase of it
  // may have reached the board or the board was found at a bootloader's prompt, cleared when
  // the bootloader's copy has been read back whole.
  bool halfWritten = false;
  // The system image's region (flash.h's FlashResult::systemImagePartial): unset until the
  // attempt sends its erase; true from then on, false once its copy has been read back whole.
  std::optional<bool> systemImagePartial;
  // The environment's sector (FlashResult::environmentErased): unset until the attempt sends its
  // erase; true from then on, false once the board name has been saved there.
  std::optional<bool> environmentErased;
  // The bootloader came up with its default environment (kDefaultEnvironmentWarning in the
  // banner): the board name it had saved is gone.
  bool environmentLost = false;
  const FlashMap& map = kBoardFlash;  // where the board keeps what the dialogue writes
};

// Runs `table` on the dialogue's session as one batch of SendStep and ExpectStep steps under its
// time-out, at the host's pace. Each of the table's long waits (an expectation with its `work`)
// is told to the host's onLongWait, if any, as it begins and when it has ended.
[[nodiscard]] expect::BatchResult runBatch(const Dialogue& d, const BatchTable& table);

// The text gathered by the last expectation of a batch; empty when it reached none.
std::string lastOutput(const expect::BatchResult& result);

// Where the failed batch of `table`, begun at `started`, leaves the attempt: at `step` when it
// failed at the expectation that follows the send starting with `command` (the download check
// after "tftp ", the ping's answer after "ping "), else at FlashStep::other; with the dialogue's
// addresses and, for a download, its image.
[[nodiscard]] FailedStep failedStep(const Dialogue& d, const BatchTable& table,
                                    const expect::BatchResult& result,
                                    std::chrono::steady_clock::time_point started,
                                    std::string_view command, FlashStep step);

// Sets serverip and ipaddr and pings the server, waiting for `prompt` after the first setenv. At
// most four attempts; after each failed one, discovery moves the attempt's addresses on, after
// the hint of a failed ping. Fails with the last attempt's text and error; with noAddressLeft
// as soon as discovery finds no other address.
[[nodiscard]] FlashResult setUpAddresses(Dialogue& d, const std::string& prompt);

// Whether the failed batch `result` of `table` got as far as sending the erase that `erase`
// marks: every expectation before it had passed, so it may have reached the board, even when
// its send failed.
[[nodiscard]] bool eraseSent(const BatchTable& table, const expect::BatchResult& result,
                             const FlashWork& erase);

// The read-back of `image` just written to flash, with `table` (bootloaderCheckBatch or
// systemImageCheckBatch): passes when the board's CRC-32 of the region is the image's. Fails
// with the batch's error, or when the checksums differ with "the WHAT read back from flash does
// not match NAME: CRC-32 X, the file's Y". A bootloader without the command passes, with a line
// in the log and a hint that the write was not read back.
[[nodiscard]] FlashResult checkWrite(Dialogue& d, const BatchTable& table, const ImageFile& image,
                                     std::string_view what);

}  // namespace zel::flashing
