#include "patch/decimal.h"

namespace {

bool is_white_space(uint8_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(uint8_t c) {
  return c >= '0' && c <= '9';
}

}  // namespace

int32_t patch_decimal(const uint8_t* text) {
  const uint8_t* p = text;
  while (is_white_space(*p))
    ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  // Unsigned arithmetic wraps modulo 2^32 without overflow; the conversion to
  // int32_t at the end is modular as well.
  uint32_t value = 0;
  for (; is_digit(*p); ++p)
    value = value * 10u + static_cast<uint32_t>(*p - '0');
  if (negative) value = 0u - value;
  return static_cast<int32_t>(value);
}
