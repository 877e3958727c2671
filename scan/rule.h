// A patch rule: what a match is, where its patch position lies, what is
// written there, and the guard and the limit that decide whether a match is
// patched. A rule set is rules in the order they are tried at each position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "scan/pattern.h"

// True when `value` holds `wanted` on the bits of `mask`.
constexpr bool masked_equal(uint8_t value, uint8_t wanted, uint8_t mask) {
  return ((value ^ wanted) & mask) == 0;
}
static_assert(masked_equal(0x41, 0x4F, 0xF0) && !masked_equal(0x41, 0x4F, 0x0F));

// The byte a write leaves: the bits of `mask` from `written`, the others from
// `old`. A mask of 0 keeps the byte as it is.
constexpr uint8_t masked_write(uint8_t old, uint8_t written, uint8_t mask) {
  return static_cast<uint8_t>((old & ~mask) | (written & mask));
}
static_assert(masked_write(0x12, 0xAB, 0xF0) == 0xA2 && masked_write(0x12, 0xAB, 0) == 0x12);

struct PatchRule {
  Pattern pattern;     // at least one bit of the mask set
  int64_t offset = 0;  // from a match's first byte to its patch position; not negative
  // Written from the patch position on, one byte a mask byte; a byte whose
  // mask is 0 is left alone and is no replacement. Not empty.
  Pattern write;
  // Empty, or as long as `write`: a match is patched only where the bytes
  // from its patch position on hold these on the bits of the mask. A byte of
  // the guard at or past the end of the file that any bit counts for fails it.
  Pattern expect;
  // The most matches patched (those that passed the guard); -1 for no limit.
  int64_t max_matches = -1;
};

// What one scan applies: rules tried in order at every position from the
// first, and the positions a match may start at.
struct RuleSet {
  std::vector<PatchRule> rules;
  int64_t from = 0;                                  // the first position that may match
  int64_t to = std::numeric_limits<int64_t>::max();  // positions from here on never match
};

// Whether `rule` is well formed as the scan takes it (see PatchRule).
bool rule_is_valid(const PatchRule& rule);
