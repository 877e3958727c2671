/*
 * Byte loops that allocate nothing; text lengths are counted in 16 bits, so a NUL must come within
 * the first 65536 bytes.
 */
#include "conkit/bytes.h"

uint16_t sz_length(const uint8_t* text) {
  uint16_t index = 0;
  while (text[index] != 0)
    ++index;
  return index;
}

uint16_t sz_copy(const uint8_t* source, uint8_t* target) {
  uint16_t index = 0;
  while (source[index] != 0) {
    target[index] = source[index];
    ++index;
  }
  target[index] = 0;
  return index;
}

// 41h against 42h gives 1, where memcmp would give a negative number.
int16_t bytes_compare(const uint8_t* a, const uint8_t* b, int16_t count) {
  for (int16_t index = 0; index < count; ++index) {
    const auto left = static_cast<int8_t>(a[index]);
    const auto right = static_cast<int8_t>(b[index]);
    if (left < right) return 1;
    if (left > right) return -1;
  }
  return 0;
}
