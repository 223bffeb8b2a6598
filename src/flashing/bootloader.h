// The bootloader replacement: writes the installed bootloader (flashing/installed_bootloader.h)
// from the board's old one, one part of a flashing attempt. Internal to the flashing module.
#pragma once

#include "flashing/attempt_result.h"
#include "flashing/dialogue.h"

namespace zel::flashing {

// Writes the bootloader image from the prompt d.promptName + ">", reads it back, then goes on as
// finishReplacement does. The flash record follows: the bootloader region is being written from
// just before its erase's send until the copy has read back whole (or, on a bootloader that
// cannot read it back, until the installed bootloader's countdown shows after the reset).
[[nodiscard]] FlashResult replaceBootloader(Dialogue& d);

// The rest of a replacement whose bootloader write has read back whole: the environment's erase,
// the reset into the installed bootloader, its countdown, and its set-up with the board name
// saved. Afterwards the prompt name is "kestrel".
[[nodiscard]] FlashResult finishReplacement(Dialogue& d);

// Saves the board name at the installed bootloader's prompt, as its set-up does: the environment
// is whole again once the saveenv passed, and being written when it failed.
[[nodiscard]] FlashResult saveBoardName(Dialogue& d);

}  // namespace zel::flashing
