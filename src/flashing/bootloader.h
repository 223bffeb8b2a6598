// The bootloader replacement: writes the installed bootloader (flashing/installed_bootloader.h)
// from the board's old one, one part of a flashing attempt. Internal to the flashing module.
#pragma once

#include "flashing/dialogue.h"
#include "flashing/flash.h"

namespace zel::flashing {

// Writes the bootloader image and erases the environment from the old bootloader, resets into
// the installed bootloader and saves the board name there. Afterwards the prompt name is
// "kestrel". Keeps d.halfWritten up to date: set once the bootloader's erase may have gone out,
// cleared once the copy has been read back whole (or has ended with "done" on a bootloader that
// cannot read it back).
[[nodiscard]] FlashResult replaceBootloader(Dialogue& d);

}  // namespace zel::flashing
