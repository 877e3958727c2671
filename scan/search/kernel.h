// The search written once over a thin vector type V, for the instance files
// only. Each includes this after defining SCAN_TARGET (the attribute that
// compiles the kernel for its instruction set) and defines V:
//   using Bits = ...;                     // one lane per position
//   static constexpr size_t width;        // lanes: 1 to 32
//   static Bits load(const uint8_t* at);  // `width` bytes from `at`
//   static Bits splat(uint8_t value);     // `value` in every lane
//   static Bits equal(Bits, Bits);        // all ones where the lanes are equal
//   static Bits both(Bits, Bits);         // bitwise and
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

template <typename V>
struct Needles {
  typename V::Bits one;
  typename V::Bits two;
  typename V::Bits three;
};

// The lanes of the `V::width` positions from `at` on whose three rare bytes
// hold the pattern's.
template <typename V>
SCAN_TARGET inline uint64_t candidates(const uint8_t* at, const std::array<size_t, 3>& rare,
                                       const Needles<V>& needles) {
  const typename V::Bits one = V::equal(V::load(at + rare[0]), needles.one);
  const typename V::Bits two = V::equal(V::load(at + rare[1]), needles.two);
  const typename V::Bits three = V::equal(V::load(at + rare[2]), needles.three);
  return V::lanes(V::both(V::both(one, two), three));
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
template <typename V>
SCAN_TARGET size_t find_in(const Needle& needle, const uint8_t* bytes, size_t index, size_t last) {
  static_assert(V::width >= 1 && V::width <= 32, "two vectors' lanes fill one 64-bit mask");
  const std::array<size_t, 3> rare = needle.rare;
  const Needles<V> needles = {V::splat(needle.bytes[rare[0]]), V::splat(needle.bytes[rare[1]]),
                              V::splat(needle.bytes[rare[2]])};
  for (; index + 2 * V::width <= last + 1; index += 2 * V::width) {
    const uint64_t low = candidates<V>(bytes + index, rare, needles);
    const uint64_t high = candidates<V>(bytes + index + V::width, rare, needles);
    if ((low | high) == 0) continue;
    const size_t found = first_confirmed(needle, bytes, index, low | high << V::width);
    if (found != no_match) return found;
  }
  for (; index + V::width <= last + 1; index += V::width) {
    const size_t found =
        first_confirmed(needle, bytes, index, candidates<V>(bytes + index, rare, needles));
    if (found != no_match) return found;
  }
  for (; index <= last; ++index) {
    const uint8_t* const at = bytes + index;
    if (at[rare[0]] == needle.bytes[rare[0]] && at[rare[1]] == needle.bytes[rare[1]] &&
        at[rare[2]] == needle.bytes[rare[2]] && matches_at(needle, at)) {
      return index;
    }
  }
  return last + 1;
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
