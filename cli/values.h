// The values of the option mode's options, read strictly: unlike the form's
// lenient conversion, the whole text must be the value or it is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "conkit/cp866.h"

// The value of a hex digit in either case, or -1 for any other character.
// The option values and the undo journal read hex through it.
constexpr int hex_digit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}
static_assert(hex_digit('0') == 0 && hex_digit('f') == 15 && hex_digit('C') == 12);
static_assert(hex_digit('g') == -1 && hex_digit(':') == -1);

// The longest fragment taken, in bytes.
inline constexpr size_t max_fragment_bytes = 65536;

// --offset: decimal digits only, 0 to 2^63 - 1. False, with the complaint in
// `error`, otherwise.
bool parse_offset(std::string_view text, int64_t& offset, std::string& error);

// --code: 0 to 255 in decimal digits, or "0x" with one or two hex digits.
bool parse_code(std::string_view text, uint8_t& code, std::string& error);

// --hex: bytes of two hex digits each, any number of spaces or colons between
// two bytes ("de ad:00 0d", "dead000d"). 1 to max_fragment_bytes bytes.
bool parse_hex(std::string_view text, std::vector<uint8_t>& bytes, std::string& error);

// --fragment: text in the locale's character set, as code-page-866 bytes:
// UTF-8 is converted (a character code page 866 lacks is refused by name);
// in a code-page-866 or plain locale the bytes are taken as they are.
// 1 to max_fragment_bytes bytes.
bool fragment_from_text(std::string_view text, LocaleCoding coding, std::vector<uint8_t>& bytes,
                        std::string& error);
