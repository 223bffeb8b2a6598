// flash: one attempt of the board dialogue that installs the images (docs/board-dialogue.md);
// its stages are in flashing/attempt.h.
//
// flash talks to the board's Linux shell and U-Boot over an open expect session: it reboots the
// board (or asks for the reset button, or goes on from the bootloader prompt it finds the board
// at, after reading its bootloader region back), stops the autoboot, reads the prompt name,
// replaces the bootloader when it is old or -bl asks, sets the addresses and proves them with a
// ping, and has U-Boot download, erase and copy the system image, read it back and boot it.
//
// It runs on the update's main thread and blocks it for the whole attempt. Every wait ends (each
// expectation has its time-out). It never ends the run itself: what the attempt leaves in the
// flash is in the run's flash record (flashing/flash_record.h), the rest in its result. The file
// server must be serving the two images under their bare names before flash is called.
#pragma once

#include <chrono>
#include <string>

#include "expect/expecter.h"
#include "flashing/flash_record.h"
#include "flashing/flash_result.h"
#include "flashing/flash_settings.h"
#include "flashing/host.h"

namespace zel::flashing {

// The dialogue's pauses, at the product's pace: after the prompt name is known, before the
// bootloader's download (after its address set-up), after the reset into the new bootloader is
// sent, before the system image's batch, and the closing wait after the last attempt (without
// the console).
inline constexpr std::chrono::seconds kAfterPromptPause{1};
inline constexpr std::chrono::seconds kBeforeBootloaderPause{2};
inline constexpr std::chrono::seconds kAfterBootloaderResetPause{1};
inline constexpr std::chrono::seconds kBeforeSystemImagePause{2};
inline constexpr std::chrono::seconds kClosingWait{10};

// One attempt, on the run's flash record `record`. When this run left the bootloader region
// being written and the board waits at the bootloader prompt `promptName` + ">" (the previous
// attempt's FlashResult::promptName), it checks that the console answers there and writes the
// bootloader again from there: no reboot, no reset request. Otherwise it starts from the reboot
// stage; a board found at a bootloader's prompt there is not asked for the reset button before
// its bootloader region has been read back.
[[nodiscard]] FlashResult flash(expect::Expecter& exp, FlashSettings settings, const Host& host,
                                FlashRecord& record, const std::string& promptName = {});

}  // namespace zel::flashing
