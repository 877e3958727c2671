// The search 16 positions at a time, on any x86-64 processor.
#if defined(__x86_64__)
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "scan/search/search.h"

#define SCAN_TARGET __attribute__((target("sse2")))
#include "scan/search/kernel.h"

namespace {

struct Sse2 {
  using Bits = __m128i;
  static constexpr size_t width = 16;
  SCAN_TARGET static Bits load(const uint8_t* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  }
  SCAN_TARGET static Bits splat(uint8_t value) { return _mm_set1_epi8(static_cast<char>(value)); }
  SCAN_TARGET static Bits equal(Bits one, Bits other) { return _mm_cmpeq_epi8(one, other); }
  SCAN_TARGET static Bits both(Bits one, Bits other) { return _mm_and_si128(one, other); }
  SCAN_TARGET static uint64_t lanes(Bits bits) {
    return static_cast<uint32_t>(_mm_movemask_epi8(bits));
  }
};

SCAN_TARGET size_t find_sse2(const Needle& needle, const uint8_t* bytes, size_t first,
                             size_t last) {
  return find_needle<Sse2>(needle, bytes, first, last);
}

SCAN_TARGET size_t equal_run_sse2(const uint8_t* at, size_t count, uint8_t value) {
  return equal_run_of<Sse2>(at, count, value);
}

}  // namespace

const SearchKernels sse2_kernels = {ScanPath::sse2, find_sse2, equal_run_sse2};
#endif
