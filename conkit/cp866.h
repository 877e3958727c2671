// Code page 866: the glyph of every code, the way back from Unicode, UTF-8,
// and the character set of the user's locale. Pure tables and functions; the
// terminal layer, the key decoder and the command lines share them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// The character set a terminal shows: UTF-8, or code page 866 itself.
enum class Charset : uint8_t { utf8, cp866 };

// What the user's locale says its text is: UTF-8 (or anything else taken as
// UTF-8), code page 866, or the plain C/POSIX locale.
enum class LocaleCoding : uint8_t { utf8, cp866, plain };

// The most bytes one glyph takes in UTF-8 (every glyph lies below U+10000).
inline constexpr size_t max_glyph_bytes = 3;

// The Unicode character that shows the code-page-866 code `code` (00h as a
// space, 01h-1Fh and 7Fh as the PC's pictures, FFh as a no-break space).
char32_t cp866_glyph(uint8_t code);

// The code 01h-FFh whose glyph is `ch` (ASCII 20h-7Eh as itself), or -1 when
// code page 866 has no such character. Never 0.
int16_t cp866_from_char(char32_t ch);

// Writes `ch` (below U+10000) in UTF-8 into `out`, which holds at least
// max_glyph_bytes. Returns the count.
size_t utf8_bytes(std::span<uint8_t> out, char32_t ch);

enum class Utf8Status : uint8_t { complete, cut_short, invalid };

// One UTF-8 character from the start of `bytes` (not empty): `length` bytes
// make `ch` when complete; cut_short when the bytes end inside a character
// that may still be whole; invalid for a byte that cannot stand there, an
// overlong form or a surrogate (`length` is then how many bytes to pass over).
struct Utf8Char {
  Utf8Status status = Utf8Status::invalid;
  char32_t ch = 0;
  size_t length = 1;
};
Utf8Char utf8_decode(std::span<const uint8_t> bytes);

// The character set of the user's locale (LC_ALL, LC_CTYPE, LANG), without
// changing the program's own locale.
LocaleCoding locale_coding();

// The character set a terminal in that locale shows.
Charset charset_of(LocaleCoding coding);

// The result of cp866_from_utf8: `ok`, or where it stopped (`at`, a byte
// index into the text) and, for a character code page 866 lacks, which one
// (`missing`; 0 for invalid UTF-8 or no room left).
struct Cp866Text {
  bool ok = false;
  size_t length = 0;  // bytes written to `out`
  size_t at = 0;
  char32_t missing = 0;
};

// Converts UTF-8 text to code-page-866 bytes in `out` (ASCII as itself,
// every other character through its glyph).
Cp866Text cp866_from_utf8(std::span<const uint8_t> text, std::span<uint8_t> out);
