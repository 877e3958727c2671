// The 25 Latin letters that the converter replaces by code-page-866 Cyrillic
// letters of the same shape; every other byte maps to itself.
#pragma once

#include <array>
#include <cstdint>
#include <span>

// lookalike_table[b] is the byte written for the input byte b.
extern const std::array<uint8_t, 256> lookalike_table;

// Maps every byte of `bytes` through lookalike_table, in place.
void lookalike_convert(std::span<uint8_t> bytes);
