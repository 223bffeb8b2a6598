// The flash map: where a U-Boot board keeps its bootloader, its environment and its system image,
// where tftp loads a download in RAM, the flash's sector size, and the prompt of the bootloader
// that the dialogue installs. The batch tables (flashing/batches.h) take every address, size and
// prompt from it, so that the same tables run on any board laid out this way.
//
// The product's map is the board's (kBoardFlash). Tests build other maps for other machines.
#pragma once

#include <cstdint>
#include <string>

#include "flashing/installed_bootloader.h"

namespace zel::flashing {

// One region of the flash: its first address and its length in bytes.
struct FlashRegion {
  std::uint32_t address = 0;
  std::uint32_t size = 0;

  friend bool operator==(const FlashRegion&, const FlashRegion&) = default;
};

struct FlashMap {
  std::uint32_t loadAddress = 0;  // where tftp loads a download in RAM
  std::uint32_t flashBase = 0;    // the flash's first address
  std::uint32_t sectorSize = 0;   // the erase unit, in bytes
  FlashRegion bootloader;
  FlashRegion environment;
  std::uint32_t systemImage = 0;  // where the system image starts; it runs to its own length
  // The first address past the flash: the system image can run up to it, no further.
  std::uint32_t flashEnd = 0;
  // The installed bootloader's prompt as the tables expect it after its commands ("kestrel>").
  std::string installedPrompt;

  // How many sectors an erase of `size` bytes from a sector's start covers.
  std::uint32_t sectorsOf(std::uint32_t size) const { return (size + sectorSize - 1) / sectorSize; }
  // The bytes a system image may have: from its start to the flash's end.
  std::uint32_t systemImageRoom() const { return flashEnd - systemImage; }

  friend bool operator==(const FlashMap&, const FlashMap&) = default;
};

// The board's flash: 16 MiB at 0x9f000000 in 64 KiB sectors, with the bootloader in its first
// four sectors, the environment in the fifth and the system image from the sixth on.
inline const FlashMap kBoardFlash{
    .loadAddress = 0x80060000,
    .flashBase = 0x9f000000,
    .sectorSize = 0x10000,
    .bootloader = {0x9f000000, 0x40000},
    .environment = {0x9f040000, 0x10000},
    .systemImage = 0x9f050000,
    .flashEnd = 0xa0000000,
    .installedPrompt = std::string(kInstalledPromptName) + ">",
};

}  // namespace zel::flashing
