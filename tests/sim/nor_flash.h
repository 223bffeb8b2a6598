// The board's 16 MiB NOR flash, mapped at 0x9f000000 in sectors of 64 KiB.
//
// NOR flash works by sectors: erasing a sector sets all its bits to 1; programming can only turn
// bits from 1 to 0, so a byte written over unerased flash comes out as the AND of old and new.
// That is what makes a missing erase show in the flash contents.
//
// Not thread-safe by itself: the board guards it with its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zel::sim {

class NorFlash {
 public:
  static constexpr std::uint32_t kBase = 0x9f000000;
  static constexpr std::uint32_t kSize = 16 * 1024 * 1024;
  static constexpr std::uint32_t kSectorSize = 0x10000;
  static constexpr std::uint32_t kSectors = kSize / kSectorSize;

  NorFlash() : bytes_(kSize, 0xff) {}

  static bool contains(std::uint64_t address) {
    return address >= kBase && address < std::uint64_t{kBase} + kSize;
  }

  // Erases sectors [first, last] (indices from 0).
  void eraseSectors(std::uint32_t first, std::uint32_t last);

  // Programs `data` at `offset` from the start of the flash: each byte becomes old AND new.
  void program(std::uint32_t offset, std::span<const std::uint8_t> data);

  // Writes `data` as if the sectors had been erased first (the factory programmer's way).
  void load(std::uint32_t offset, std::span<const std::uint8_t> data);

  std::span<const std::uint8_t> bytes() const { return bytes_; }
  std::span<const std::uint8_t> bytes(std::uint32_t offset, std::size_t length) const {
    return std::span<const std::uint8_t>(bytes_).subspan(offset, length);
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace zel::sim
