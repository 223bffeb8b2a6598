// Made-up firmware for the simulated board, and the formats its bootloader reads.
//
// - crc32: zlib's CRC-32, which U-Boot computes too (polynomial 0xedb88320).
// - System images carry a legacy U-Boot image header (64 bytes, big-endian, magic 0x27051956),
//   so the simulated bootloader checks what it boots the way a real one does.
// - The saved environment is a U-Boot environment sector: CRC-32 of the data, then
//   "name=value\0" entries ending in an empty entry, the rest of the sector zero.
// All generated contents are deterministic: the same seed gives the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zel::sim {

std::uint32_t crc32(std::span<const std::uint8_t> data);

// `size` bytes of deterministic noise from `seed`.
std::vector<std::uint8_t> patternBytes(std::size_t size, std::uint32_t seed);

// A bootloader image of `size` bytes (at most 0x40000).
std::vector<std::uint8_t> makeBootloaderImage(std::size_t size, std::uint32_t seed);

// A system image of `size` bytes (at least 64 + 16): a U-Boot image header named `name` over a
// kernel part of a quarter of the image, followed by the root file system part.
std::vector<std::uint8_t> makeSystemImage(std::size_t size, std::uint32_t seed,
                                          const std::string& name = "MIPS LEDE Linux-4.9.91");

struct ImageHeader {
  std::string name;
  std::uint32_t dataSize = 0;
  std::uint32_t loadAddress = 0;
  std::uint32_t entryPoint = 0;
};

enum class ImageCheck { ok, badMagic, badHeaderCrc, badDataCrc };

// Checks the image header at the start of `bytes` and the CRC of the data behind it.
ImageCheck checkImage(std::span<const std::uint8_t> bytes, ImageHeader* header);

// Environment sector contents of `sectorSize` bytes holding `env` (in name order).
std::vector<std::uint8_t> encodeEnvironment(const std::map<std::string, std::string>& env,
                                            std::size_t sectorSize);

// The environment in a sector, or nothing when its CRC does not match (an erased sector, say).
std::optional<std::map<std::string, std::string>> decodeEnvironment(
    std::span<const std::uint8_t> sector);

// An Intel hex file of `size` bytes of made-up program from address 0, 16 bytes a record.
std::string makeIntelHex(std::size_t size, std::uint32_t seed);

}  // namespace zel::sim
