// Coverage for libFuzzer from code that g++ compiled with -fsanitize-coverage=trace-pc.
//
// g++ calls __sanitizer_cov_trace_pc() at the start of every basic block; libFuzzer 14 no longer
// takes that hook itself (fuzz.sh weakens its own copy, which only refuses to run). Here each
// block's address is folded into one of kSlots 8-bit counters, which libFuzzer is given as one
// module of inline counters with a table of made-up PCs (one per slot), so that its coverage
// feedback and its statistics work as for clang's instrumentation. The comparison hooks of
// -fsanitize-coverage=trace-cmp are libFuzzer's own.
//
// This file itself must be compiled without coverage instrumentation.
#include <cstddef>
#include <cstdint>

extern "C" {
void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);
void __sanitizer_cov_pcs_init(const std::uintptr_t* start, const std::uintptr_t* stop);
}

namespace {

constexpr std::size_t kSlots = std::size_t{1} << 16;

alignas(4096) std::uint8_t counters[kSlots];
std::uintptr_t pcTable[2 * kSlots];  // pairs of PC and flags

__attribute__((constructor)) void registerCounters() {
  for (std::size_t i = 0; i < kSlots; ++i) {
    pcTable[2 * i] = i + 1;
    pcTable[2 * i + 1] = 0;
  }
  __sanitizer_cov_8bit_counters_init(counters, counters + kSlots);
  __sanitizer_cov_pcs_init(pcTable, pcTable + 2 * kSlots);
}

}  // namespace

extern "C" __attribute__((no_sanitize_address, no_sanitize_undefined)) void
__sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  // Blocks lie a few bytes apart; folding the high bits in keeps distant code apart too.
  std::size_t slot = (pc ^ (pc >> 16)) & (kSlots - 1);
  ++counters[slot];
}
