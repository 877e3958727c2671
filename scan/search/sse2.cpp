// The search and the filter of many patterns (multi_kernel.h) 16 positions
// at a time, on any x86-64 processor.
#if defined(__x86_64__)
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "scan/search/search.h"

// Supplies 16-byte vector operations to the shared search templates and publishes the resulting
// functions in two constant tables. A call through a table enters a thin wrapper, which runs the
// template over Sse2. Comparisons there yield lanes of all ones or all zeros, later reduced to one
// bit per lane.
#define SCAN_TARGET __attribute__((target("sse2")))
#include "scan/search/kernel.h"
#include "scan/search/multi_kernel.h"

namespace {

struct Sse2 {
  using Bits = __m128i;
  static constexpr size_t width = 16;
  // Any alignment will do, but all 16 bytes must be readable.
  SCAN_TARGET static Bits load(const uint8_t* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  }
  SCAN_TARGET static Bits splat(uint8_t value) { return _mm_set1_epi8(static_cast<char>(value)); }
  SCAN_TARGET static Bits equal(Bits one, Bits other) { return _mm_cmpeq_epi8(one, other); }
  SCAN_TARGET static Bits both(Bits one, Bits other) { return _mm_and_si128(one, other); }
  SCAN_TARGET static Bits either(Bits one, Bits other) { return _mm_or_si128(one, other); }
  // Sees only each lane's top bit, so it suits comparison masks, not arbitrary bytes.
  SCAN_TARGET static bool none(Bits bits) { return _mm_movemask_epi8(bits) == 0; }
  // Bit i stands for byte i: matches in lanes 0 and 5 give 0x21.
  SCAN_TARGET static uint64_t lanes(Bits bits) {
    return static_cast<uint32_t>(_mm_movemask_epi8(bits));
  }
  // SSE2 has no byte shuffle: each lane's entry is looked up on its own.
  struct Table {
    const uint8_t* at;
  };
  SCAN_TARGET static Table table(const uint8_t* at) { return {at}; }
  // Lanes index the table unmasked, so each must lie within its entries.
  SCAN_TARGET static Bits look_up(const Table& table, Bits nibbles) {
    alignas(16) uint8_t lanes[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), nibbles);
    for (uint8_t& lane : lanes)
      lane = table.at[lane];
    return _mm_load_si128(reinterpret_cast<const __m128i*>(lanes));
  }
  // The 16-bit shift pulls bits across bytes, which the mask drops: 0x3CA7 becomes 0x03CA, then
  // 0x030A.
  SCAN_TARGET static Bits high_nibbles(Bits bits) {
    return _mm_and_si128(_mm_srli_epi16(bits, 4), _mm_set1_epi8(0x0F));
  }
};

SCAN_TARGET size_t find_sse2(const Needle& needle, const uint8_t* bytes, size_t first,
                             size_t last) {
  return find_needle<Sse2>(needle, bytes, first, last);
}

SCAN_TARGET size_t equal_run_sse2(const uint8_t* at, size_t count, uint8_t value) {
  return equal_run_of<Sse2>(at, count, value);
}

SCAN_TARGET size_t multi_find_sse2(const MultiTables& tables, const uint8_t* bytes, size_t first,
                                   size_t last) {
  return multi_find_in<Sse2>(tables, bytes, first, last);
}

}  // namespace

// A namespace-scope const links externally only if declared extern beforehand.
const MultiKernels multi_sse2_kernels = {ScanPath::sse2, multi_find_sse2};
const SearchKernels sse2_kernels = {ScanPath::sse2, find_sse2, equal_run_sse2};
#endif
