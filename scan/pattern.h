// A pattern the scan looks for: bytes, and a mask of the same length that
// says which bits of each byte must match.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// A byte of the file at index i matches when (byte & mask[i]) equals
// (bytes[i] & mask[i]): a mask byte 0xFF asks for exactly bytes[i], 0x00
// takes any byte, 0xF0 or 0x0F one nibble.
struct Pattern {
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> mask;
};

// The mask bytes of a byte that must match exactly, and of any byte.
constexpr uint8_t mask_fixed = 0xFF;
constexpr uint8_t mask_any = 0x00;

// `bytes` to match exactly (a mask of all ones).
Pattern literal_pattern(std::span<const uint8_t> bytes);

// True when the mask is as long as the bytes and fixes at least one nibble
// (an empty pattern is well formed too: it matches nowhere).
bool pattern_well_formed(const Pattern& pattern);

// True when every byte must match exactly.
bool pattern_is_literal(const Pattern& pattern);
