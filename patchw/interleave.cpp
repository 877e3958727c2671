/*
 * Lays a fragment's bytes on the even places of the pattern and the filler on the odd ones
 * between, none after the last.
 */
#include "patchw/interleave.h"

size_t interleave_room(size_t length) {
  return length == 0 ? 0 : 2 * length - 1;
}

size_t interleave_pattern(std::span<const uint8_t> fragment, uint8_t filler,
                          std::span<uint8_t> pattern) {
  const size_t length = interleave_room(fragment.size());
  for (size_t i = 0; i < fragment.size(); ++i) {
    pattern[2 * i] = fragment[i];
    if (2 * i + 1 < length) pattern[2 * i + 1] = filler;
  }
  return length;
}
