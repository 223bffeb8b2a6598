// The files beside the program that an update needs, checked before anything else of it: right
// after the command line, before the file server starts, the board is looked for or anything is
// sent anywhere. A user with the wrong file, or none, hears of it even with no board connected,
// and nothing reaches the board unchecked.
//
// Runs on the caller's thread and keeps no state.
#pragma once

#include <expected>
#include <filesystem>
#include <vector>

#include "base/error.h"
#include "fileserver/file_server.h"
#include "flashing/flash_settings.h"

namespace zel::driver {

// Checks what lies under `execDir`: both images in tftp/ (there, regular files, readable, not
// empty, the bootloader within its region of the flash and the system image within the room the
// flash leaves it, each size checked before the file is read; each read into memory once), avrdude
// in avr/bin/ (there and runnable), its avr/etc/avrdude.conf and the sketch
// avr/ZelSerialTerminal.kst.hex (there and readable). Returns the images as read, each read once,
// for the rest of the run; or the first failure, whose text names the file, what is wrong with it
// (the limit it breaks) and what to do.
[[nodiscard]] std::expected<flashing::Images, Error> checkFiles(
    const std::filesystem::path& execDir);

// The images as the file server serves them: the bytes the checks read, under their names.
[[nodiscard]] std::vector<fileserver::HeldFile> heldFiles(const flashing::Images& images);

}  // namespace zel::driver
