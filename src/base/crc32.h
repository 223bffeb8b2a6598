// CRC-32 as zlib and U-Boot's crc32 command compute it: the reflected polynomial 0xedb88320, the
// register started at and finally inverted with 0xffffffff. The check value of "123456789" is
// 0xcbf43926.
#pragma once

#include <cstdint>
#include <span>

namespace zel {

// A running CRC-32 over bytes given in pieces.
class Crc32 {
 public:
  void update(std::span<const std::uint8_t> bytes);
  std::uint32_t value() const { return ~register_; }

 private:
  std::uint32_t register_ = 0xffffffffu;
};

// The CRC-32 of `bytes` in one piece.
[[nodiscard]] std::uint32_t crc32(std::span<const std::uint8_t> bytes);

}  // namespace zel
