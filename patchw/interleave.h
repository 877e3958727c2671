// The interleaved pattern of the word patcher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// The pattern's length for a fragment of `length` bytes: 2 * length - 1, and
// 0 for an empty fragment.
size_t interleave_room(size_t length);

// Builds f0 F f1 F ... F f(n-1) from the n bytes of `fragment` with `filler`
// as F into `pattern`, which holds at least interleave_room(n) bytes; nothing
// past that is written. Returns interleave_room(n).
size_t interleave_pattern(std::span<const uint8_t> fragment, uint8_t filler,
                          std::span<uint8_t> pattern);
