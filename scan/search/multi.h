// The candidate filter of many patterns at once: nibble tables over three
// bytes (the first, or three from an offset the caller adds) of up to eight
// buckets of patterns. One algorithm
// (multi_kernel.h) instantiated per instruction set (multi_scalar.cpp,
// multi_sse2.cpp, multi_avx2.cpp), picked by scan_path() as the single
// pattern's search is.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "scan/scan_path.h"

// The bytes from a position that the filter looks at, and the buckets it
// tells apart (one bit of a byte each).
constexpr size_t multi_slots = 3;
constexpr size_t multi_buckets = 8;

// Bit b of low[j][n] is set when some pattern of bucket b may hold a byte
// whose low nibble is n at index j (a pattern shorter than j + 1, or a byte
// its mask leaves free, may hold any); high[j] likewise for the high nibble.
// A position is a candidate for bucket b when bit b is set in the entries of
// all its bytes, both nibbles.
struct MultiTables {
  alignas(16) std::array<std::array<uint8_t, 16>, multi_slots> low{};
  alignas(16) std::array<std::array<uint8_t, 16>, multi_slots> high{};
};

// Lets the patterns of `bucket` take, at index `slot`, the bytes that hold
// `value` on the bits of `mask`.
inline void multi_allow(MultiTables& tables, size_t slot, size_t bucket, uint8_t value,
                        uint8_t mask) {
  const auto bit = static_cast<uint8_t>(1U << bucket);
  for (unsigned nibble = 0; nibble < 16; ++nibble) {
    if (((nibble ^ value) & mask & 0x0F) == 0) tables.low[slot][nibble] |= bit;
    if (((nibble ^ (value >> 4)) & (mask >> 4)) == 0) tables.high[slot][nibble] |= bit;
  }
}

// The buckets whose patterns may begin at `at` (all three bytes readable).
inline uint8_t multi_buckets_at(const MultiTables& tables, const uint8_t* at) {
  uint8_t buckets = 0xFF;
  for (size_t slot = 0; slot < multi_slots; ++slot) {
    buckets &= tables.low[slot][at[slot] & 0x0F] & tables.high[slot][at[slot] >> 4];
  }
  return buckets;
}

// One instance of the filter, for one instruction set.
struct MultiKernels {
  ScanPath path = ScanPath::scalar;
  // The first index in [first, last] of `bytes` at which some bucket may
  // begin (multi_buckets_at is not 0), or last + 1 when there is none;
  // `bytes` holds the bytes up to last + multi_slots - 1.
  size_t (*find)(const MultiTables& tables, const uint8_t* bytes, size_t first,
                 size_t last) = nullptr;
};

// The instances; sse2 and avx2 only on x86-64.
extern const MultiKernels multi_scalar_kernels;
#if defined(__x86_64__)
extern const MultiKernels multi_sse2_kernels;
extern const MultiKernels multi_avx2_kernels;
#endif

// The instance of `path`, which this processor must support.
inline const MultiKernels& multi_kernels(ScanPath path) {
  switch (path) {
#if defined(__x86_64__)
    case ScanPath::avx2:
      return multi_avx2_kernels;
    case ScanPath::sse2:
      return multi_sse2_kernels;
#endif
    default:
      return multi_scalar_kernels;
  }
}
