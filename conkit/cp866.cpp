/*
 * Converts between code page 866 and Unicode through one table of 256 glyphs, built at compile
 * time: cp866_glyph indexes it and cp866_from_char searches it backwards. UTF-8 text goes through
 * utf8_decode one character at a time, then through that search, to become code-page-866 bytes in
 * cp866_from_utf8. The table is constant and the converters keep no state; locale_coding alone
 * touches something shared, the process's locale, for the length of its call.
 */
#include "conkit/cp866.h"

#include <langinfo.h>
#include <strings.h>

#include <clocale>
#include <cstring>

namespace {

// The pictures of the codes 01h-1Fh.
constexpr std::array<char32_t, 31> control_pictures = {
    U'☺', U'☻', U'♥', U'♦', U'♣', U'♠', U'•', U'◘', U'○', U'◙', U'♂', U'♀', U'♪', U'♫', U'☼', U'►',
    U'◄', U'↕', U'‼', U'¶', U'§', U'▬', U'↨', U'↑', U'↓', U'→', U'←', U'∟', U'↔', U'▲', U'▼'};

// Shades, box drawing and blocks, B0h-DFh.
constexpr std::array<char32_t, 48> box_pictures = {
    U'░', U'▒', U'▓', U'│', U'┤', U'╡', U'╢', U'╖', U'╕', U'╣', U'║', U'╗', U'╝', U'╜', U'╛', U'┐',
    U'└', U'┴', U'┬', U'├', U'─', U'┼', U'╞', U'╟', U'╚', U'╔', U'╩', U'╦', U'╠', U'═', U'╬', U'╧',
    U'╨', U'╤', U'╥', U'╙', U'╘', U'╒', U'╓', U'╫', U'╪', U'┘', U'┌', U'█', U'▄', U'▌', U'▐', U'▀'};

// F0h-FFh.
constexpr std::array<char32_t, 16> last_row = {U'Ё', U'ё', U'Є', U'є', U'Ї', U'ї', U'Ў', U'ў',
                                               U'°', U'∙', U'·', U'√', U'№', U'¤', U'■', U'\u00A0'};

constexpr std::array<char32_t, 256> make_glyphs() {
  std::array<char32_t, 256> glyphs{};
  glyphs[0] = U' ';
  for (size_t i = 0; i < control_pictures.size(); ++i)
    glyphs[1 + i] = control_pictures[i];
  for (size_t i = 0x20; i < 0x7F; ++i)
    glyphs[i] = static_cast<char32_t>(i);
  glyphs[0x7F] = U'⌂';
  // The letters А to п follow one another in Unicode as they do in codes 80h-AFh, so an offset is
  // enough: 9Fh is U+0410 + 1Fh = U+042F, Я. The rest of the alphabet, р to я, continues at E0h,
  // after the box characters.
  for (size_t i = 0; i < 0x30; ++i)
    glyphs[0x80 + i] = U'А' + static_cast<char32_t>(i);
  for (size_t i = 0; i < box_pictures.size(); ++i)
    glyphs[0xB0 + i] = box_pictures[i];
  for (size_t i = 0; i < 0x10; ++i)
    glyphs[0xE0 + i] = U'р' + static_cast<char32_t>(i);
  for (size_t i = 0; i < last_row.size(); ++i)
    glyphs[0xF0 + i] = last_row[i];
  return glyphs;
}

constexpr std::array<char32_t, 256> glyphs = make_glyphs();
static_assert(glyphs[0x00] == U' ');
static_assert(glyphs[0x01] == U'☺' && glyphs[0x1F] == U'▼' && glyphs[0x0D] == U'♪');
static_assert(glyphs[0x41] == U'A' && glyphs[0x7F] == U'⌂');
static_assert(glyphs[0x80] == U'А' && glyphs[0x9F] == U'Я' && glyphs[0xAF] == U'п');
static_assert(glyphs[0xC9] == U'╔' && glyphs[0xCD] == U'═' && glyphs[0xDA] == U'┌');
static_assert(glyphs[0xB0] == U'░' && glyphs[0xDF] == U'▀');
static_assert(glyphs[0xE0] == U'р' && glyphs[0xEF] == U'я');
static_assert(glyphs[0xF0] == U'Ё' && glyphs[0xFC] == U'№' && glyphs[0xFF] == U'\u00A0');

}  // namespace

char32_t cp866_glyph(uint8_t code) {
  return glyphs[code];
}

int16_t cp866_from_char(char32_t ch) {
  // The search starts at 1 because code 0 also has the space as its glyph; a space must come back
  // as 20h.
  for (size_t code = 1; code < glyphs.size(); ++code)
    if (glyphs[code] == ch) return static_cast<int16_t>(code);
  return -1;
}

// Each byte after the first carries six bits. For ╔, U+2554, the three-byte form gives E2h 95h
// 94h. A character of U+10000 or more would need a fourth byte, which is not written here.
size_t utf8_bytes(std::span<uint8_t> out, char32_t ch) {
  if (ch < 0x80) {
    out[0] = static_cast<uint8_t>(ch);
    return 1;
  }
  if (ch < 0x800) {
    out[0] = static_cast<uint8_t>(0xC0 | (ch >> 6));
    out[1] = static_cast<uint8_t>(0x80 | (ch & 0x3F));
    return 2;
  }
  out[0] = static_cast<uint8_t>(0xE0 | (ch >> 12));
  out[1] = static_cast<uint8_t>(0x80 | ((ch >> 6) & 0x3F));
  out[2] = static_cast<uint8_t>(0x80 | (ch & 0x3F));
  return 3;
}

Utf8Char utf8_decode(std::span<const uint8_t> bytes) {
  const uint8_t lead = bytes[0];
  if (lead < 0x80) return {Utf8Status::complete, lead, 1};
  size_t length = 0;
  char32_t ch = 0;
  char32_t smallest = 0;
  // C0h and C1h are left out because they could only start overlong forms of ASCII. For D0h AFh
  // the lead gives 10h, and shifting in 2Fh gives U+042F.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    ch = lead & 0x1Fu;
    smallest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    ch = lead & 0x0Fu;
    smallest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    ch = lead & 0x07u;
    smallest = 0x10000;
  } else {
    return {Utf8Status::invalid, 0, 1};
  }
  for (size_t index = 1; index < length; ++index) {
    if (index == bytes.size()) return {Utf8Status::cut_short, 0, index};
    // The length stops before the offending byte, since that byte may itself start a character: in
    // E2h 41h only E2h is passed over and 'A' is read next.
    if (bytes[index] < 0x80 || bytes[index] > 0xBF) return {Utf8Status::invalid, 0, index};
    ch = (ch << 6) | (bytes[index] & 0x3Fu);
  }
  // The lead byte alone does not rule out every bad value: E0h 80h 80h decodes to 0, below the
  // 800h that three bytes must reach, and F4h 90h 80h 80h lies past 10FFFFh.
  if (ch < smallest || ch > 0x10FFFF || (ch >= 0xD800 && ch <= 0xDFFF))
    return {Utf8Status::invalid, 0, length};
  return {Utf8Status::complete, ch, length};
}

// setlocale acts on the whole process, so no other thread should use or change the locale during
// this call.
LocaleCoding locale_coding() {
  // The program's own locale stays as it is (the text-to-number conversions
  // stay in the "C" locale): the user's is looked at and put back.
  std::array<char, 256> previous{};
  const char* current = std::setlocale(LC_CTYPE, nullptr);
  // The name is copied because the next setlocale call may overwrite the string returned. The
  // zeroed array and the size less one keep the copy terminated.
  if (current != nullptr) std::strncpy(previous.data(), current, previous.size() - 1);
  LocaleCoding coding = LocaleCoding::utf8;
  if (std::setlocale(LC_CTYPE, "") != nullptr) {
    const char* codeset = nl_langinfo(CODESET);
    if (codeset != nullptr) {
      if (strcasecmp(codeset, "CP866") == 0 || strcasecmp(codeset, "IBM866") == 0)
        coding = LocaleCoding::cp866;
      else if (strcasecmp(codeset, "ANSI_X3.4-1968") == 0 || strcasecmp(codeset, "ASCII") == 0)
        coding = LocaleCoding::plain;
    }
  }
  std::setlocale(LC_CTYPE, previous[0] != '\0' ? previous.data() : "C");
  return coding;
}

Charset charset_of(LocaleCoding coding) {
  return coding == LocaleCoding::cp866 ? Charset::cp866 : Charset::utf8;
}

Cp866Text cp866_from_utf8(std::span<const uint8_t> text, std::span<uint8_t> out) {
  size_t used = 0;
  size_t index = 0;
  while (index < text.size()) {
    const Utf8Char decoded = utf8_decode(text.subspan(index));
    if (decoded.status != Utf8Status::complete) return {false, used, index, 0};
    // ASCII skips the glyph search so that control characters keep their codes: 0Ah stays 0Ah,
    // while the search would find no glyph for it and refuse the text.
    const int16_t code =
        decoded.ch < 0x80 ? static_cast<int16_t>(decoded.ch) : cp866_from_char(decoded.ch);
    if (code < 0) return {false, used, index, decoded.ch};
    // Room is tested only once there is a byte to store, so text that exactly fills the output
    // still succeeds. On every failure the bytes converted so far stay in the output, counted by
    // the length returned.
    if (used == out.size()) return {false, used, index, 0};
    out[used++] = static_cast<uint8_t>(code);
    index += decoded.length;
  }
  return {true, used, index, 0};
}
