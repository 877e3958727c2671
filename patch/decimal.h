// The decimal conversion of typed numbers and command-line arguments.
#pragma once

#include <cstdint>

// Converts a NUL-terminated text to a signed 32-bit value: leading white space
// (space, \t \n \v \f \r) is skipped, one optional '+' or '-' is taken, then
// decimal digits up to the first non-digit. No digits give 0. Overflow is not
// detected: the value wraps modulo 2^32 (so "4294967361" gives 65).
int32_t patch_decimal(const uint8_t* text);
