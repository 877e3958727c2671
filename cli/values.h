// The values of the option mode's options, read strictly: unlike the form's
// lenient conversion, the whole text must be the value or it is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/encoding.h"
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
// 1 to max_fragment_bytes bytes. (encode_text with the default encoding.)
bool fragment_from_text(std::string_view text, LocaleCoding coding, std::vector<uint8_t>& bytes,
                        std::string& error);

// Bytes of which some bits may be left open: mask FFh fixes a byte, 00h
// leaves it open, F0h fixes its high nibble, 0Fh its low one. `bytes` holds
// the fixed bits and 0 in every open bit; both have the same length.
struct MaskedBytes {
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> mask;
};

// --hex with masks: as parse_hex, and "??" for any byte, "4?" or "?A" for a
// byte fixed in one nibble. At least one nibble fixed; 1 to
// max_fragment_bytes bytes. A lone digit or '?', and "???", are refused.
bool parse_hex_pattern(std::string_view text, MaskedBytes& pattern, std::string& error);

// --write=HEX: the bytes written from the patch position on, as parse_hex
// reads them; "??" keeps the byte there as it is (mask 00h). A byte is
// written whole or kept whole: half bytes ("4?") are refused, since the bytes
// written are the file's bytes as given. At least one byte written; 1 to
// max_fragment_bytes bytes.
bool parse_write(std::string_view text, MaskedBytes& write, std::string& error);

// --write-text=TEXT: the bytes written, from text converted as --fragment's
// is (encode_text), every byte written.
bool parse_write_text(std::string_view text, const UserLocale& locale, const Encoding& encoding,
                      MaskedBytes& write, std::string& error);

// --expect=HEX: the bytes a match's patch position must hold, masks as in
// parse_hex_pattern (at least one nibble fixed). Its length against the
// write's is expect_fits_write's to check.
bool parse_expect(std::string_view text, MaskedBytes& expect, std::string& error);

// The complaint when --expect's `expect_length` bytes are not as many as the
// `write_length` bytes written (1 for --code), or empty.
std::string expect_fits_write(size_t expect_length, size_t write_length);

// Which of the written bytes' options were given.
struct WriteOptions {
  bool code = false;
  bool write = false;
  bool write_text = false;
  bool expect = false;
};

// The complaint about written bytes' options that cannot go together (two
// of --code, --write and --write-text; --expect with none of them), or empty.
std::string_view write_conflict(const WriteOptions& given);

// The byte offsets [from, to) a match must start in.
struct ByteRange {
  int64_t from = 0;
  int64_t to = INT64_MAX;  // INT64_MAX: up to the end of the file
};

// --range=FROM:TO: decimal byte offsets as parse_offset reads them; either
// side may be empty (FROM 0, TO the end of the file). FROM past TO is refused;
// FROM equal to TO is an empty range.
bool parse_range(std::string_view text, ByteRange& range, std::string& error);

// --max-count=N: decimal digits only, 1 to 2^63 - 1.
bool parse_max_count(std::string_view text, int64_t& count, std::string& error);
