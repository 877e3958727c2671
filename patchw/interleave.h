// The interleaved pattern of the word patcher.
#pragma once

#include <cstdint>

// Builds f0 F f1 F ... F f(n-1) from the n bytes of `fragment` (a byte string of
// n characters and its NUL) with `filler` as F, into `pattern`, which has room
// for 2n - 1 bytes and at least 1. Returns 2n - 1 (-1 for n = 0, when pattern[0]
// receives the fragment's NUL).
int32_t interleave_pattern(const uint8_t* fragment, int32_t n, uint8_t filler, uint8_t* pattern);
