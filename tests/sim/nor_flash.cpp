/*
 * Applies the flash's erase, program and load rules to a plain byte vector, by sector index or
 * byte offset.
 */
#include "sim/nor_flash.h"

#include <algorithm>

namespace zel::sim {

void NorFlash::eraseSectors(std::uint32_t first, std::uint32_t last) {
  // The + 1 takes in the last sector itself.
  std::fill(bytes_.begin() + std::size_t{first} * kSectorSize,
            bytes_.begin() + (std::size_t{last} + 1) * kSectorSize, std::uint8_t{0xff});
}

void NorFlash::program(std::uint32_t offset, std::span<const std::uint8_t> data) {
  for (std::size_t i = 0; i < data.size() && offset + i < bytes_.size(); ++i) {
    // Programming 0x3c over 0xf0 leaves 0x30.
    bytes_[offset + i] &= data[i];
  }
}

void NorFlash::load(std::uint32_t offset, std::span<const std::uint8_t> data) {
  // Data beyond the end is cut off; offset must not exceed the flash size.
  std::size_t n = std::min(data.size(), bytes_.size() - offset);
  std::copy_n(data.begin(), n, bytes_.begin() + offset);
}

}  // namespace zel::sim
