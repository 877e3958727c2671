/*
 * Builds exact patterns and classifies patterns by their masks alone; the values of the pattern's
 * bytes are never looked at.
 */
#include "scan/pattern.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

Pattern literal_pattern(std::span<const uint8_t> bytes) {
  return {{bytes.begin(), bytes.end()}, std::vector<uint8_t>(bytes.size(), mask_fixed)};
}

// The empty case returns before any_of, which is false on an empty range. A mask of only 0x3C
// fails: four bits, no whole nibble.
bool pattern_well_formed(const Pattern& pattern) {
  if (pattern.mask.size() != pattern.bytes.size()) return false;
  if (pattern.bytes.empty()) return true;
  // A nibble is fixed when all four of its bits are.
  return std::any_of(pattern.mask.begin(), pattern.mask.end(),
                     [](uint8_t mask) { return (mask & 0xF0) == 0xF0 || (mask & 0x0F) == 0x0F; });
}

// True for an empty mask too.
bool pattern_is_literal(const Pattern& pattern) {
  return std::all_of(pattern.mask.begin(), pattern.mask.end(),
                     [](uint8_t mask) { return mask == mask_fixed; });
}
