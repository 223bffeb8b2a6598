// The system-on-chip's memory as its software sees it: 64 MiB of RAM at 0x80000000 and the
// 16 MiB NOR flash at 0x9f000000 (sim/nor_flash.h).
//
// Thread-safe: the chip's software writes while tests read back.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "sim/nor_flash.h"

namespace zel::sim {

class Memory {
 public:
  static constexpr std::uint32_t kRamBase = 0x80000000;
  static constexpr std::uint32_t kRamSize = 64 * 1024 * 1024;

  static bool inRam(std::uint64_t address, std::uint64_t length) {
    return address >= kRamBase && address + length <= std::uint64_t{kRamBase} + kRamSize;
  }
  static bool inFlash(std::uint64_t address, std::uint64_t length) {
    return address >= NorFlash::kBase &&
           address + length <= std::uint64_t{NorFlash::kBase} + NorFlash::kSize;
  }

  void writeRam(std::uint32_t address, std::span<const std::uint8_t> data);
  // Bytes from RAM or flash; zeros where nothing is mapped.
  std::vector<std::uint8_t> read(std::uint32_t address, std::uint32_t length) const;

  void eraseSectors(std::uint32_t first, std::uint32_t last);
  void programFlash(std::uint32_t address, std::span<const std::uint8_t> data);
  // As a factory programmer writes: no erase needed.
  void loadFlash(std::uint32_t address, std::span<const std::uint8_t> data);

  std::vector<std::uint8_t> flash() const;

 private:
  std::uint8_t* ram() const;

  struct Free {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };
  mutable std::mutex mu_;  // guards flash_ and ram_
  NorFlash flash_;
  // Allocated at the first use, zero pages from the system until written.
  mutable std::unique_ptr<std::uint8_t, Free> ram_;
};

}  // namespace zel::sim
