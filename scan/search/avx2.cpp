// The search and the filter of many patterns (multi_kernel.h) 32 positions
// at a time, on x86-64 processors with AVX2.
#if defined(__x86_64__)
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "scan/search/search.h"

// Runs the shared search, run-length and filter templates on 256-bit vectors by handing them one
// vector type, and exports the results as two tables of function pointers. A call goes through a
// table to a plain function, which instantiates the template with that type. The attribute must be
// defined before the two kernel headers, which refuse to compile without it, and it sits on each
// function that uses AVX2 instructions.
#define SCAN_TARGET __attribute__((target("avx2")))
#include "scan/search/kernel.h"
#include "scan/search/multi_kernel.h"

namespace {

struct Avx2 {
  using Bits = __m256i;
  static constexpr size_t width = 32;
  // The unaligned load is needed because a search may start at any address.
  SCAN_TARGET static Bits load(const uint8_t* at) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  }
  SCAN_TARGET static Bits splat(uint8_t value) {
    return _mm256_set1_epi8(static_cast<char>(value));
  }
  SCAN_TARGET static Bits equal(Bits one, Bits other) { return _mm256_cmpeq_epi8(one, other); }
  SCAN_TARGET static Bits both(Bits one, Bits other) { return _mm256_and_si256(one, other); }
  SCAN_TARGET static Bits either(Bits one, Bits other) { return _mm256_or_si256(one, other); }
  SCAN_TARGET static bool none(Bits bits) { return _mm256_testz_si256(bits, bits) != 0; }
  // The movemask result is a signed int, negative when lane 31 is set. Widened directly, it would
  // fill bits 32 to 63 and show matches that the kernels would take for lanes of the second
  // vector.
  SCAN_TARGET static uint64_t lanes(Bits bits) {
    return static_cast<uint32_t>(_mm256_movemask_epi8(bits));
  }
  // The 16 entries in both halves: the shuffle looks up within each half.
  using Table = __m256i;
  SCAN_TARGET static Table table(const uint8_t* at) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
  }
  // The shuffle yields 0 for an index with its top bit set, so the lanes must already be 0 to 15.
  SCAN_TARGET static Bits look_up(const Table& table, Bits nibbles) {
    return _mm256_shuffle_epi8(table, nibbles);
  }
  // The shift works on 16-bit units, so bits of the upper byte slide into the lower one and the
  // mask clears them: 0x1234 becomes 0x0123, whose low byte 0x23 is cut to 3.
  SCAN_TARGET static Bits high_nibbles(Bits bits) {
    return _mm256_and_si256(_mm256_srli_epi16(bits, 4), _mm256_set1_epi8(0x0F));
  }
};

SCAN_TARGET size_t find_avx2(const Needle& needle, const uint8_t* bytes, size_t first,
                             size_t last) {
  return find_needle<Avx2>(needle, bytes, first, last);
}

SCAN_TARGET size_t equal_run_avx2(const uint8_t* at, size_t count, uint8_t value) {
  return equal_run_of<Avx2>(at, count, value);
}

SCAN_TARGET size_t multi_find_avx2(const MultiTables& tables, const uint8_t* bytes, size_t first,
                                   size_t last) {
  return multi_find_in<Avx2>(tables, bytes, first, last);
}

}  // namespace

const MultiKernels multi_avx2_kernels = {ScanPath::avx2, multi_find_avx2};
const SearchKernels avx2_kernels = {ScanPath::avx2, find_avx2, equal_run_avx2};
#endif
