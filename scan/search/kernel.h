// The search written once over a thin vector type V, for the instance files
// only. Each includes this after defining SCAN_TARGET (the attribute that
// compiles the kernel for its instruction set) and defines V:
//   using Bits = ...;                     // one lane per position
//   static constexpr size_t width;        // lanes: 1 to 32
//   static Bits load(const uint8_t* at);  // `width` bytes from `at`
//   static Bits splat(uint8_t value);     // `value` in every lane
//   static Bits equal(Bits, Bits);        // all ones where the lanes are equal
//   static Bits both(Bits, Bits);         // bitwise and (also of bytes and masks)
//   static Bits either(Bits, Bits);       // bitwise or
//   static bool none(Bits);               // no lane set
//   static uint64_t lanes(Bits);          // one bit per lane, the first lowest
// Everything here has internal linkage, so that each instance's copy keeps
// its own instruction set.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "scan/search/search.h"

#ifndef SCAN_TARGET
#error "define SCAN_TARGET before including kernel.h"
#endif

namespace {

constexpr size_t no_match = SIZE_MAX;

// The rare bytes in every lane, and their masks when they are only partly
// fixed.
template <typename V>
struct Needles {
  typename V::Bits value[3];
  typename V::Bits mask[3];
};

// One rare byte of the `V::width` positions from `at` on: all ones in the
// lanes where it matches.
template <typename V, bool Masked>
SCAN_TARGET inline typename V::Bits rare_lanes(const uint8_t* at, const Needles<V>& needles,
                                               size_t which) {
  const typename V::Bits bytes = V::load(at);
  if constexpr (Masked) return V::equal(V::both(bytes, needles.mask[which]), needles.value[which]);
  return V::equal(bytes, needles.value[which]);
}

// All ones in the lanes of the `V::width` positions from `at` on whose three
// rare bytes hold the pattern's.
template <typename V, bool Masked>
SCAN_TARGET inline typename V::Bits candidate_bits(const uint8_t* at,
                                                   const std::array<size_t, 3>& rare,
                                                   const Needles<V>& needles) {
  const typename V::Bits one = rare_lanes<V, Masked>(at + rare[0], needles, 0);
  const typename V::Bits two = rare_lanes<V, Masked>(at + rare[1], needles, 1);
  const typename V::Bits three = rare_lanes<V, Masked>(at + rare[2], needles, 2);
  return V::both(V::both(one, two), three);
}

// The same as one bit a lane, the first lowest.
template <typename V, bool Masked>
SCAN_TARGET inline uint64_t candidates(const uint8_t* at, const std::array<size_t, 3>& rare,
                                       const Needles<V>& needles) {
  return V::lanes(candidate_bits<V, Masked>(at, rare, needles));
}

// The first of the candidates (one bit each, from position `from` on) at
// which the pattern begins, or no_match.
SCAN_TARGET inline size_t first_confirmed(const Needle& needle, const uint8_t* bytes, size_t from,
                                          uint64_t lanes) {
  for (; lanes != 0; lanes &= lanes - 1) {
    const size_t candidate = from + static_cast<size_t>(__builtin_ctzll(lanes));
    if (matches_at(needle, bytes + candidate)) return candidate;
  }
  return no_match;
}

// Two vectors of positions at a time, then one, while every byte loaded lies
// within the windows of positions up to `last`; the rest one by one.
template <typename V, bool Masked>
SCAN_TARGET size_t find_in(const Needle& needle, const uint8_t* bytes, size_t index, size_t last) {
  static_assert(V::width >= 1 && V::width <= 32, "two vectors' lanes fill one 64-bit mask");
  const std::array<size_t, 3> rare = needle.rare;
  Needles<V> needles;
  std::array<uint8_t, 3> value{};
  std::array<uint8_t, 3> mask{0xFF, 0xFF, 0xFF};
  for (size_t which = 0; which < rare.size(); ++which) {
    value[which] = needle.bytes[rare[which]];
    if constexpr (Masked) mask[which] = needle.mask[rare[which]];
    needles.value[which] = V::splat(value[which]);
    needles.mask[which] = V::splat(mask[which]);
  }
  for (; index + 2 * V::width <= last + 1; index += 2 * V::width) {
    const typename V::Bits low = candidate_bits<V, Masked>(bytes + index, rare, needles);
    const typename V::Bits high =
        candidate_bits<V, Masked>(bytes + index + V::width, rare, needles);
    if (V::none(V::either(low, high))) continue;
    const size_t found =
        first_confirmed(needle, bytes, index, V::lanes(low) | V::lanes(high) << V::width);
    if (found != no_match) return found;
  }
  for (; index + V::width <= last + 1; index += V::width) {
    const size_t found =
        first_confirmed(needle, bytes, index, candidates<V, Masked>(bytes + index, rare, needles));
    if (found != no_match) return found;
  }
  for (; index <= last; ++index) {
    const uint8_t* const at = bytes + index;
    if ((at[rare[0]] & mask[0]) == value[0] && (at[rare[1]] & mask[1]) == value[1] &&
        (at[rare[2]] & mask[2]) == value[2] && matches_at(needle, at)) {
      return index;
    }
  }
  return last + 1;
}

// find_in for the needle, with masks on the rare bytes only where it needs them.
template <typename V>
SCAN_TARGET size_t find_needle(const Needle& needle, const uint8_t* bytes, size_t first,
                               size_t last) {
  if (needle.rare_masked) return find_in<V, true>(needle, bytes, first, last);
  return find_in<V, false>(needle, bytes, first, last);
}

// How many of the `count` bytes from `at` on equal `value`, from the first.
template <typename V>
SCAN_TARGET size_t equal_run_of(const uint8_t* at, size_t count, uint8_t value) {
  constexpr uint64_t every_lane = V::width == 64 ? ~uint64_t{0} : (uint64_t{1} << V::width) - 1;
  const typename V::Bits needle = V::splat(value);
  size_t index = 0;
  for (; index + V::width <= count; index += V::width) {
    const uint64_t same = V::lanes(V::equal(V::load(at + index), needle));
    if (same != every_lane) return index + static_cast<size_t>(__builtin_ctzll(~same));
  }
  while (index < count && at[index] == value)
    ++index;
  return index;
}

}  // namespace
