/*
 * Builds repeatable test firmware and reads back the formats it is stored in. The images and the
 * hex file start from patternBytes(), and a system image then gets a header laid over its first 64
 * bytes. checkImage() verifies what makeSystemImage() writes and decodeEnvironment() reads what
 * encodeEnvironment() writes, so each pair must agree on offsets, byte order and the range a CRC
 * covers. Header fields are big-endian, the environment's CRC little-endian.
 */
#include "sim/images.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>
#include <zlib.h>

namespace zel::sim {

namespace {

constexpr std::uint32_t kImageMagic = 0x27051956;
constexpr std::size_t kHeaderSize = 64;

std::uint32_t getBe32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
         std::uint32_t{b[at + 2]} << 8 | std::uint32_t{b[at + 3]};
}

void putBe32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 24);
  b[at + 1] = static_cast<std::uint8_t>(v >> 16);
  b[at + 2] = static_cast<std::uint8_t>(v >> 8);
  b[at + 3] = static_cast<std::uint8_t>(v);
}

void putLe32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> data) {
  // zlib's, in pieces that its unsigned int length can hold.
  uLong crc = ::crc32(0L, Z_NULL, 0);
  while (!data.empty()) {
    // Passing the running CRC back in chains the pieces, of at most 1 GiB, to the same result as a
    // single pass. Empty data gives 0.
    const auto piece = std::min<std::size_t>(data.size(), 1u << 30);
    crc = ::crc32(crc, data.data(), static_cast<uInt>(piece));
    data = data.subspan(piece);
  }
  return static_cast<std::uint32_t>(crc);
}

std::vector<std::uint8_t> patternBytes(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> out(size);
  // Multiplying spreads neighbouring seeds apart, and the added 1 keeps seed 0 from giving a
  // stream of zeros.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    // xorshift32: cheap, deterministic, never stuck at zero.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

std::vector<std::uint8_t> makeBootloaderImage(std::size_t size, std::uint32_t seed) {
  auto out = patternBytes(std::min<std::size_t>(size, 0x40000), seed);
  // A MIPS reset vector's look at the start: a jump, then a delay-slot nop.
  static const std::uint8_t start[] = {0x10, 0x00, 0x00, 0xff, 0x00, 0x00, 0x00, 0x00};
  // The shorter length wins, so an image under 8 bytes gets only the beginning of the vector.
  std::copy_n(start, std::min(out.size(), sizeof start), out.begin());
  return out;
}

std::vector<std::uint8_t> makeSystemImage(std::size_t size, std::uint32_t seed,
                                          const std::string& name) {
  size = std::max<std::size_t>(size, kHeaderSize + 16);
  auto out = patternBytes(size, seed);
  // For 434180 bytes this is (434180 - 64) / 4 = 108529. The bytes behind that part are not
  // covered by the data CRC.
  std::uint32_t dataSize = static_cast<std::uint32_t>((size - kHeaderSize) / 4);
  std::fill_n(out.begin(), kHeaderSize, std::uint8_t{0});
  putBe32(out, 0, kImageMagic);
  putBe32(out, 8, 1524000000);  // creation time
  putBe32(out, 12, dataSize);
  putBe32(out, 16, 0x80060000);  // load address
  putBe32(out, 20, 0x80060000);  // entry point
  putBe32(out, 24, crc32(std::span(out).subspan(kHeaderSize, dataSize)));
  out[28] = 5;  // OS: Linux
  out[29] = 5;  // architecture: MIPS
  out[30] = 2;  // type: kernel
  out[31] = 3;  // compression: lzma
  // At most 31 characters go into the zero-filled 32-byte field, so a terminating zero remains.
  std::memcpy(out.data() + 32, name.data(), std::min<std::size_t>(name.size(), 31));
  // Comes last because it covers the other header fields, the data CRC included; changing one of
  // them afterwards would make checkImage() return badHeaderCrc.
  putBe32(out, 4, crc32(std::span(out).first(kHeaderSize)));  // over the header, hcrc zero
  return out;
}

ImageCheck checkImage(std::span<const std::uint8_t> bytes, ImageHeader* header) {
  if (bytes.size() < kHeaderSize || getBe32(bytes, 0) != kImageMagic) {
    return ImageCheck::badMagic;
  }
  // The stored CRC was computed while its own four bytes were zero, so they are zeroed again here,
  // in a copy that leaves the caller's bytes alone.
  std::vector<std::uint8_t> copy(bytes.begin(), bytes.begin() + kHeaderSize);
  std::fill_n(copy.begin() + 4, 4, std::uint8_t{0});
  if (crc32(copy) != getBe32(bytes, 4)) {
    return ImageCheck::badHeaderCrc;
  }
  ImageHeader h;
  h.dataSize = getBe32(bytes, 12);
  h.loadAddress = getBe32(bytes, 16);
  h.entryPoint = getBe32(bytes, 20);
  const char* name = reinterpret_cast<const char*>(bytes.data() + 32);
  h.name.assign(name, strnlen(name, 32));
  // Filled before the data check, so the caller has the fields even with badDataCrc. After the two
  // earlier failures it is left untouched.
  if (header) {
    *header = h;
  }
  // The length test must come first: dataSize is read from the image, and a subspan() beyond the
  // end is undefined.
  if (bytes.size() - kHeaderSize < h.dataSize ||
      crc32(bytes.subspan(kHeaderSize, h.dataSize)) != getBe32(bytes, 24)) {
    return ImageCheck::badDataCrc;
  }
  return ImageCheck::ok;
}

std::vector<std::uint8_t> encodeEnvironment(const std::map<std::string, std::string>& env,
                                            std::size_t sectorSize) {
  std::vector<std::uint8_t> out(sectorSize, 0);
  std::size_t at = 4;
  for (const auto& [name, value] : env) {
    std::string entry = name + "=" + value;
    // The 2 leaves room for this entry's terminating zero and for the empty entry that closes the
    // list. In a 16-byte sector, "a=1" at 4 needs 4 + 3 + 2 = 9 bytes, and the next entry starts
    // at 8. The first entry that does not fit ends the list, so names after it are dropped even
    // when shorter.
    if (at + entry.size() + 2 > sectorSize) {
      break;
    }
    std::memcpy(out.data() + at, entry.data(), entry.size());
    at += entry.size() + 1;
  }
  putLe32(out, 0, crc32(std::span(out).subspan(4)));
  return out;
}

std::optional<std::map<std::string, std::string>> decodeEnvironment(
    std::span<const std::uint8_t> sector) {
  if (sector.size() < 8) {
    return std::nullopt;
  }
  std::uint32_t stored = std::uint32_t{sector[0]} | std::uint32_t{sector[1]} << 8 |
                         std::uint32_t{sector[2]} << 16 | std::uint32_t{sector[3]} << 24;
  if (crc32(sector.subspan(4)) != stored) {
    return std::nullopt;
  }
  std::map<std::string, std::string> env;
  std::size_t at = 4;
  while (at < sector.size() && sector[at] != 0) {
    std::size_t end = at;
    while (end < sector.size() && sector[end] != 0) {
      ++end;
    }
    std::string entry(sector.begin() + at, sector.begin() + end);
    auto eq = entry.find('=');
    // Splitting at the first '=' lets a value contain more of them. An entry without one is
    // skipped, and a repeated name keeps its last value.
    if (eq != std::string::npos) {
      env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    at = end + 1;
  }
  return env;
}

std::string makeIntelHex(std::size_t size, std::uint32_t seed) {
  auto data = patternBytes(size, seed);
  std::string out;
  for (std::size_t at = 0; at < data.size(); at += 16) {
    std::size_t n = std::min<std::size_t>(16, data.size() - at);
    unsigned sum = static_cast<unsigned>(n + (at >> 8) + (at & 0xff));
    out += fmt::format(":{:02X}{:04X}00", n, at);
    for (std::size_t i = 0; i < n; ++i) {
      out += fmt::format("{:02X}", data[at + i]);
      sum += data[at + i];
    }
    // The checksum makes the record's bytes add up to 0 modulo 256: a sum ending in 0x31 gives
    // 0xCF. The outer mask turns 0x100 into 00 when the sum already ends in 00.
    out += fmt::format("{:02X}\n", (0x100 - (sum & 0xff)) & 0xff);
  }
  out += ":00000001FF\n";
  return out;
}

}  // namespace zel::sim
