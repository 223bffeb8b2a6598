/*
 * Routes the chip's addresses to RAM or flash, holding mu_ for each whole operation so that a
 * reader on another thread does not see one half done. Flash addresses become offsets here before
 * NorFlash gets them.
 */
#include "sim/memory.h"

#include <algorithm>
#include <cstring>

namespace zel::sim {

// Callers must hold mu_, since the first call allocates, even from the const read().
std::uint8_t* Memory::ram() const {
  if (!ram_) {
    ram_.reset(static_cast<std::uint8_t*>(std::calloc(kRamSize, 1)));
  }
  return ram_.get();
}

void Memory::writeRam(std::uint32_t address, std::span<const std::uint8_t> data) {
  std::lock_guard lock(mu_);
  // A write that does not fit entirely in RAM is dropped whole.
  if (!inRam(address, data.size())) {
    return;
  }
  std::memcpy(ram() + (address - kRamBase), data.data(), data.size());
}

std::vector<std::uint8_t> Memory::read(std::uint32_t address, std::uint32_t length) const {
  std::lock_guard lock(mu_);
  std::vector<std::uint8_t> out(length, 0);
  for (std::uint32_t i = 0; i < length; ++i) {
    // 64 bits keep an address past 0xffffffff from wrapping round to 0.
    std::uint64_t a = std::uint64_t{address} + i;
    if (inRam(a, 1)) {
      out[i] = ram()[a - kRamBase];
    } else if (inFlash(a, 1)) {
      out[i] = flash_.bytes()[a - NorFlash::kBase];
    }
  }
  return out;
}

void Memory::eraseSectors(std::uint32_t first, std::uint32_t last) {
  std::lock_guard lock(mu_);
  flash_.eraseSectors(first, last);
}

void Memory::programFlash(std::uint32_t address, std::span<const std::uint8_t> data) {
  std::lock_guard lock(mu_);
  flash_.program(address - NorFlash::kBase, data);
}

void Memory::loadFlash(std::uint32_t address, std::span<const std::uint8_t> data) {
  std::lock_guard lock(mu_);
  flash_.load(address - NorFlash::kBase, data);
}

std::vector<std::uint8_t> Memory::flash() const {
  std::lock_guard lock(mu_);
  auto b = flash_.bytes();
  return {b.begin(), b.end()};
}

}  // namespace zel::sim
