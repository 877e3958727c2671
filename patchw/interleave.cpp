#include "patchw/interleave.h"

int32_t interleave_pattern(const uint8_t* fragment, int32_t n, uint8_t filler, uint8_t* pattern) {
  const int32_t length = static_cast<int32_t>(2 * static_cast<uint32_t>(n) - 1);
  int32_t i = 0;
  for (; i < n - 1; ++i) {
    pattern[2 * i] = fragment[i];
    pattern[2 * i + 1] = filler;
  }
  // The last character stands without a filler; for an empty fragment this
  // is its NUL at index 0.
  pattern[2 * i] = fragment[i];
  return length;
}
