// The search and the filter of many patterns (multi_kernel.h) one position
// at a time, on any processor.
#include <cstddef>
#include <cstdint>

#include "scan/search/search.h"

#define SCAN_TARGET
#include "scan/search/kernel.h"
#include "scan/search/multi_kernel.h"

namespace {

// One lane: a position at a time.
struct Scalar {
  using Bits = uint8_t;
  // With one lane, the kernels' paired loop takes two positions a step and the single loop takes
  // an odd last one, so their final byte loop finds nothing left.
  static constexpr size_t width = 1;
  static Bits load(const uint8_t* at) { return *at; }
  static Bits splat(uint8_t value) { return value; }
  static Bits equal(Bits one, Bits other) { return one == other ? 0xFF : 0x00; }
  static Bits both(Bits one, Bits other) { return one & other; }
  static Bits either(Bits one, Bits other) { return one | other; }
  static bool none(Bits bits) { return bits == 0; }
  // A comparison gives 0xFF or 0x00, and keeping one bit leaves room for the neighbour: two
  // matching positions combine as 1 | 1 << 1 = 3.
  static uint64_t lanes(Bits bits) { return bits & 1U; }
  struct Table {
    const uint8_t* at;
  };
  // Only the pointer is kept, so the caller's 16 bytes must outlive the table.
  static Table table(const uint8_t* at) { return {at}; }
  // There is no bounds check: the index must be below 16, which the filter ensures by masking or
  // shifting each byte first.
  static Bits look_up(const Table& table, Bits nibbles) { return table.at[nibbles]; }
  static Bits high_nibbles(Bits bits) { return static_cast<Bits>(bits >> 4); }
};

size_t find_scalar(const Needle& needle, const uint8_t* bytes, size_t first, size_t last) {
  return find_needle<Scalar>(needle, bytes, first, last);
}

size_t equal_run_scalar(const uint8_t* at, size_t count, uint8_t value) {
  return equal_run_of<Scalar>(at, count, value);
}

size_t multi_find_scalar(const MultiTables& tables, const uint8_t* bytes, size_t first,
                         size_t last) {
  return multi_find_in<Scalar>(tables, bytes, first, last);
}

}  // namespace

const MultiKernels multi_scalar_kernels = {ScanPath::scalar, multi_find_scalar};
const SearchKernels scalar_kernels = {ScanPath::scalar, find_scalar, equal_run_scalar};
