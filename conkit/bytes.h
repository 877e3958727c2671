// Byte strings: NUL-terminated code-page-866 text in buffers the caller owns.
#pragma once

#include <cstdint>

// Number of bytes of `text` before its NUL. `text` must end with a NUL.
uint16_t sz_length(const uint8_t* text);

// Copies `source` and its NUL into `target` (source first, target second) and
// returns the number of bytes copied before the NUL. `target` must have room for
// that many bytes plus one and must not overlap `source`; its bytes after the
// NUL are left as they were.
uint16_t sz_copy(const uint8_t* source, uint8_t* target);

// Compares the first `count` bytes of `a` and `b`, each byte taken as a signed
// 8-bit value (80h is the smallest, 7Fh the largest). Returns 0 when they are
// equal, 1 when at the first difference the byte of `a` is the smaller, -1 when
// it is the larger. A `count` of 0 or less reads nothing and gives 0.
int16_t bytes_compare(const uint8_t* a, const uint8_t* b, int16_t count);
