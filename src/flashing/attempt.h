// One flashing attempt as a table of stages (attempt.cpp). Internal to the flashing module; flash
// (flashing/flash.h) is its entry.
//
// Each stage runs one part of the board dialogue (docs/board-dialogue.md) on the attempt and says
// which stage follows, or that the attempt ends with a result. The tables a stage runs are in
// flashing/batches.h, how they run in flashing/batch_runner.h; the read-backs in
// flashing/read_back.h and the address set-up in flashing/address_setup.h.
#pragma once

#include "flashing/attempt_state.h"
#include "flashing/flash_result.h"

namespace zel::flashing {

// Runs the attempt's stages from the first one that fits the record and the prompt name: the
// bootloader written again at the prompt where this run left it being written, else the reboot.
// The result's promptName is the attempt's at its end.
[[nodiscard]] FlashResult runAttempt(Attempt& a);

}  // namespace zel::flashing
