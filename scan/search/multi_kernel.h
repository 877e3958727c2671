// The filter of many patterns written once over a thin vector type V, for
// the instance files only. Each includes this after defining SCAN_TARGET and
// defines V with the operations kernel.h asks for and these:
//   using Table = ...;                         // a table of 16 bytes
//   static Table table(const uint8_t* at);     // the 16 bytes from `at`
//   static Bits look_up(const Table&, Bits);   // each lane's entry (lanes 0 to 15)
//   static Bits high_nibbles(Bits);            // each lane shifted right by 4
// Everything here has internal linkage, so that each instance's copy keeps
// its own instruction set.
#pragma once

#include <cstddef>
#include <cstdint>

#include "scan/search/multi.h"

#ifndef SCAN_TARGET
#error "define SCAN_TARGET before including multi_kernel.h"
#endif

namespace {

template <typename V>
struct MultiVectors {
  typename V::Table low[multi_slots];
  typename V::Table high[multi_slots];
  typename V::Bits nibble;  // 0x0F in every lane
  typename V::Bits zero;
};

// The lanes of the `V::width` positions from `at` on where some bucket may
// begin.
template <typename V>
SCAN_TARGET inline uint64_t multi_lanes(const uint8_t* at, const MultiVectors<V>& vectors) {
  typename V::Bits buckets = V::splat(0xFF);
  for (size_t slot = 0; slot < multi_slots; ++slot) {
    const typename V::Bits bytes = V::load(at + slot);
    const typename V::Bits low = V::look_up(vectors.low[slot], V::both(bytes, vectors.nibble));
    const typename V::Bits high = V::look_up(vectors.high[slot], V::high_nibbles(bytes));
    buckets = V::both(buckets, V::both(low, high));
  }
  constexpr uint64_t every_lane = (uint64_t{1} << V::width) - 1;
  return ~V::lanes(V::equal(buckets, vectors.zero)) & every_lane;
}

// Two vectors of positions at a time, then one, while every byte loaded lies
// within those of positions up to `last`; the rest one by one.
template <typename V>
SCAN_TARGET size_t multi_find_in(const MultiTables& tables, const uint8_t* bytes, size_t index,
                                 size_t last) {
  static_assert(V::width >= 1 && V::width <= 32, "two vectors' lanes fill one 64-bit mask");
  MultiVectors<V> vectors;
  for (size_t slot = 0; slot < multi_slots; ++slot) {
    vectors.low[slot] = V::table(tables.low[slot].data());
    vectors.high[slot] = V::table(tables.high[slot].data());
  }
  vectors.nibble = V::splat(0x0F);
  vectors.zero = V::splat(0);
  for (; index + 2 * V::width <= last + 1; index += 2 * V::width) {
    const uint64_t low = multi_lanes<V>(bytes + index, vectors);
    const uint64_t high = multi_lanes<V>(bytes + index + V::width, vectors);
    const uint64_t both = low | high << V::width;
    if (both != 0) return index + static_cast<size_t>(__builtin_ctzll(both));
  }
  for (; index + V::width <= last + 1; index += V::width) {
    const uint64_t lanes = multi_lanes<V>(bytes + index, vectors);
    if (lanes != 0) return index + static_cast<size_t>(__builtin_ctzll(lanes));
  }
  for (; index <= last; ++index) {
    if (multi_buckets_at(tables, bytes + index) != 0) return index;
  }
  return last + 1;
}

}  // namespace
