/*
 * Folds bytes into a running register through a table built at compile time, so pieces given to
 * update() in order yield the same value as crc32() over the whole.
 */
#include "base/crc32.h"

#include <array>

namespace zel {
namespace {

// The remainder of each byte value, one bit at a time.
constexpr std::array<std::uint32_t, 256> kTable = [] {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < table.size(); ++i) {
    std::uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) {
      c = (c & 1u) ? 0xedb88320u ^ (c >> 1) : c >> 1;
    }
    table[i] = c;
  }
  return table;
}();

}  // namespace

void Crc32::update(std::span<const std::uint8_t> bytes) {
  std::uint32_t c = register_;
  for (std::uint8_t byte : bytes) {
    // The register's low byte, mixed with the input, picks the entry; the other 24 bits move down.
    c = kTable[(c ^ byte) & 0xffu] ^ (c >> 8);
  }
  register_ = c;
}

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  Crc32 crc;
  crc.update(bytes);
  return crc.value();
}

}  // namespace zel
