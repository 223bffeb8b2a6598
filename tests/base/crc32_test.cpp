/*
 * Checks crc32() against fixed values, then feeds one text to a Crc32 object in two pieces and
 * expects the value of the whole.
 */
#include "base/crc32.h"

#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace zel {
namespace {

// The span only borrows the text's bytes, so they must outlive it.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Crc32, KnownValues) {
  struct Case {
    std::string_view text;
    std::uint32_t crc;
  };
  for (const Case& c : {
           Case{"", 0x00000000u},
           Case{"a", 0xe8b7be43u},
           Case{"123456789", 0xcbf43926u},
           Case{"The quick brown fox jumps over the lazy dog", 0x414fa339u},
       }) {
    EXPECT_EQ(crc32(bytesOf(c.text)), c.crc) << c.text;
  }
  const std::vector<std::uint8_t> erased(65536, 0xff);  // one erased flash sector
  EXPECT_EQ(crc32(erased), 0xdeab7e4eu);
}

TEST(Crc32, PiecesGiveTheWholeValue) {
  const std::string_view text = "The quick brown fox jumps over the lazy dog";
  // Both ends count: cut 0 makes the first piece empty and cut 43 the second, so an empty update
  // must not change the value.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    Crc32 crc;
    crc.update(bytesOf(text.substr(0, cut)));
    crc.update(bytesOf(text.substr(cut)));
    EXPECT_EQ(crc.value(), 0x414fa339u) << cut;
  }
}

}  // namespace
}  // namespace zel
