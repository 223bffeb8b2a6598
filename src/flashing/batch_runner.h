// Running a table (flashing/batches.h) on an attempt's session as one batch of the expect engine:
// U-Boot's answers turned into a result, and the flash record kept on what the board printed.
// Internal to the flashing module.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "expect/expecter.h"
#include "flashing/attempt_state.h"
#include "flashing/batches.h"
#include "flashing/flash_result.h"

namespace zel::flashing {

// A table's batch as it ended. `started`: when it began. `endedAt`: what the step of its last
// entry is (Step::Is), plain when it reached none. When its last expectation met one of the
// step's other answers (Answer), `answered` is that answer, `boardLine` the board's line (without
// its line end) and `command` the command line it answered (without its line feed). An error or a
// protection warning then ended the batch with an error that quotes both.
struct TableResult : expect::BatchResult {
  std::chrono::steady_clock::time_point started;
  Step::Is endedAt = Step::Is::plain;
  std::optional<Answer> answered;
  std::string boardLine;
  std::string command;
};

// Runs `table` on the attempt's session as one batch under its time-out, at the host's pace.
// Each of the table's long waits (an expectation with its `work`) is told to the host's
// onLongWait, if any, as it begins and when it has ended. It keeps the flash record: an erase's
// region is being written from just before its send on (flashing/flash_record.h), and as it was
// again when U-Boot refused that erase whole; the environment is whole after a saveenv that
// passed, and being written after one that U-Boot answered with an error.
[[nodiscard]] TableResult runBatch(Attempt& a, const BatchTable& table);

// The text gathered by the last expectation of a batch; empty when it reached none.
std::string lastOutput(const expect::BatchResult& result);

// A failed attempt's result from the failed batch `result`, with the text its last expectation
// gathered and its error.
FlashResult failedWith(const expect::BatchResult& result);

// As failedWith, and where the failed batch leaves the attempt: at the ping or a download when
// the expectation that failed is that step's answer, else at FlashStep::other; with the
// attempt's addresses, the board's line when it stated an error, and, for a download, its image.
[[nodiscard]] FlashResult failedAt(const Attempt& a, const TableResult& result);

}  // namespace zel::flashing
