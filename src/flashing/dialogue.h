// The state of one flashing attempt and the pieces its steps share: running a table as a batch,
// the address set-up and the read-back of a region. Internal to the flashing module.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "expect/expecter.h"
#include "flashing/attempt_result.h"
#include "flashing/batches.h"
#include "flashing/context.h"
#include "flashing/flash_map.h"
#include "flashing/flash_record.h"
#include "flashing/host.h"

namespace zel::flashing {

struct Dialogue {
  expect::Expecter& exp;
  FlashSettings ctx;  // the attempt's own copy: address set-ups replace its addresses
  const Host& host;
  FlashRecord& record;                // the run's, changed only on what the board printed
  std::string promptName;             // the prompt name in front of ">"
  const FlashMap& map = kBoardFlash;  // where the board keeps what the dialogue writes
};

// A table's batch as it ended. When its last expectation met one of the step's other answers
// (flashing/batches.h's Answer), `answered` is that answer, `boardLine` the board's line (without
// its line end) and `command` the command line it answered (without its line feed). An error or a
// protection warning then ended the batch with an error that quotes both.
struct TableResult : expect::BatchResult {
  std::optional<Answer> answered;
  std::string boardLine;
  std::string command;
};

// Runs `table` on the dialogue's session as one batch under its time-out, at the host's pace.
// Each of the table's long waits (an expectation with its `work`) is told to the host's
// onLongWait, if any, as it begins and when it has ended. It keeps the flash record: an erase's
// region is being written from just before its send on (flashing/flash_record.h), and as it was
// again when U-Boot refused that erase whole.
[[nodiscard]] TableResult runBatch(const Dialogue& d, const BatchTable& table);

// The text gathered by the last expectation of a batch; empty when it reached none.
std::string lastOutput(const expect::BatchResult& result);

// A failed attempt's result from the failed batch `result`, with the text its last expectation
// gathered and its error.
FlashResult failedWith(const expect::BatchResult& result);

// Where the failed batch of `table`, begun at `started`, leaves the attempt: at `step` when it
// failed at the expectation that follows the send starting with `command` (the download check
// after "tftp ", the ping's answer after "ping "), else at FlashStep::other; with the dialogue's
// addresses, the board's line when it stated an error, and, for a download, its image.
[[nodiscard]] FailedStep failedStep(const Dialogue& d, const BatchTable& table,
                                    const TableResult& result,
                                    std::chrono::steady_clock::time_point started,
                                    std::string_view command, FlashStep step);

// Sets serverip and ipaddr and pings the server, waiting for `prompt` after the first setenv. At
// most four attempts; after each failed one, discovery moves the attempt's addresses on, after
// the hint of a failed ping. Fails with the last attempt's text and error; with noAddressLeft
// as soon as discovery finds no other address.
[[nodiscard]] FlashResult setUpAddresses(Dialogue& d, const std::string& prompt);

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
[[nodiscard]] ReadBack readBack(Dialogue& d, const BatchTable& table, const ImageFile& image);

// The read-back of `image` just written to flash, with `table`: passes when the board's CRC-32
// of the region is the image's (`*same` is then set, when given). Fails with the batch's error,
// or when the checksums differ with "the WHAT read back from flash does not match NAME: CRC-32
// X, the file's Y". A bootloader that cannot read it back passes, with a line in the log and a
// hint that the write was not read back.
[[nodiscard]] FlashResult checkWrite(Dialogue& d, const BatchTable& table, const ImageFile& image,
                                     std::string_view what, bool* same = nullptr);

}  // namespace zel::flashing
