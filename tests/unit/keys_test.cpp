/*
 * Feeds byte strings of the kind a terminal sends to `decode_key` and checks what comes back:
 * whether the key is complete, its 16-bit code and how many bytes it used up. Most cases are rows
 * of two tables, run through a small helper that turns a string into bytes. The first table holds
 * input that can be settled as it stands, the second input that breaks off inside a key and is
 * decoded twice, once with more bytes expected and once without. The remaining tests grow a
 * character byte by byte, bound a sequence that never ends, and send glyphs through `glyph_bytes`
 * and back. The tests share no state, so their order does not matter.
 */
#include "conkit/keys.h"

#include <gtest/gtest.h>

#include "conkit/screen_out.h"

#include <string>
#include <vector>

namespace {

constexpr uint8_t erase_del = 0x7F;

// One key press as a terminal sends it, and what it must decode to.
struct KeyCase {
  const char* name;
  // A string rather than a C literal, because the NUL rows need a byte that a literal would end
  // at; they build it with `std::string(1, '\0')`.
  std::string bytes;
  // Zero stands both for a NUL byte and for input that names no key, such as the euro sign; `used`
  // still says how much to drop.
  uint16_t key;
  // May be less than the input: "\xD0" followed by "A" uses 1 byte, which leaves the letter to be
  // decoded next.
  size_t used;
  Charset charset = Charset::utf8;
  // Zero means that no erase character is set; a NUL byte must then stay 0 and not turn into
  // Backspace (8).
  uint8_t erase = erase_del;
};

// Takes the charset before the erase character, while `decode_key` wants them the other way round.
KeyDecode decode(const std::string& bytes, bool more_may_come, Charset charset, uint8_t erase) {
  const std::vector<uint8_t> data(bytes.begin(), bytes.end());
  return decode_key(data, more_may_come, erase, charset);
}

uint16_t ext(ScanCode scan) {
  return extended_key(scan);
}

TEST(KeyDecoder, CompleteKeys) {
  // Where a hex digit follows a hex escape the literal is split in two, since "\xD0A" would be
  // read as one escape. Order inside a row matters too: a row that sets `erase` must also name its
  // charset.
  const std::vector<KeyCase> cases = {
      {"ascii letter", "a", 'a', 1},
      {"ascii with more behind it", "ab", 'a', 1},
      {"enter", "\r", 13, 1},
      {"line feed stays", "\n", 10, 1},
      {"tab", "\t", 9, 1},
      {"ctrl-c is a key", "\x03", 3, 1},
      {"delete byte is backspace", "\x7F", 8, 1},
      {"ctrl-h is backspace", "\x08", 8, 1},
      {"erase char ^H also maps", "\x08", 8, 1, Charset::utf8, 0x08},
      {"7Fh still backspace with erase ^H", "\x7F", 8, 1, Charset::utf8, 0x08},
      {"an unusual erase char", "\x15", 8, 1, Charset::utf8, 0x15},
      {"nul byte", std::string(1, '\0'), 0, 1},
      {"nul byte without an erase char", std::string(1, '\0'), 0, 1, Charset::utf8, 0},
      {"7Fh without an erase char", "\x7F", 8, 1, Charset::utf8, 0},
      {"cyrillic capital pe", "\xD0\x9F", 0x8F, 2},
      {"cyrillic small a", "\xD0\xB0", 0xA0, 2},
      {"cyrillic small ya", "\xD1\x8F", 0xEF, 2},
      {"capital yo", "\xD0\x81", 0xF0, 2},
      {"no-break space", "\xC2\xA0", 0xFF, 2},
      {"box corner", "\xE2\x95\x94", 0xC9, 3},
      {"picture of code 1", "\xE2\x98\xBA", 0x01, 3},
      {"house glyph", "\xE2\x8C\x82", 0x7F, 3},
      {"euro sign: not in code page 866", "\xE2\x82\xAC", 0, 3},
      {"emoji: not in code page 866", "\xF0\x9F\x98\x80", 0, 4},
      {"stray continuation byte", "\x9F", 0, 1},
      {"lead byte then ascii",
       "\xD0"
       "A",
       0, 1},
      {"overlong slash", "\xC0\xAF", 0, 1},
      {"cp866 byte as itself", "\x8F", 0x8F, 1, Charset::cp866},
      {"cp866 ya", "\xEF", 0xEF, 1, Charset::cp866},
      {"cp866 delete", "\x7F", 8, 1, Charset::cp866},
      {"up", "\x1b[A", ext(ScanCode::up), 3},
      {"down", "\x1b[B", ext(ScanCode::down), 3},
      {"right", "\x1b[C", ext(ScanCode::right), 3},
      {"left", "\x1b[D", ext(ScanCode::left), 3},
      {"home", "\x1b[H", ext(ScanCode::home), 3},
      {"end", "\x1b[F", ext(ScanCode::end), 3},
      {"ctrl-up: modifier ignored", "\x1b[1;5A", ext(ScanCode::up), 6},
      {"ss3 up", "\x1bOA", ext(ScanCode::up), 3},
      {"ss3 home", "\x1bOH", ext(ScanCode::home), 3},
      {"ss3 f1", "\x1bOP", ext(ScanCode::f1), 3},
      {"ss3 f4", "\x1bOS", ext(ScanCode::f4), 3},
      {"modified f2, xterm", "\x1b[1;2Q", ext(ScanCode::f2), 6},
      {"home 1~", "\x1b[1~", ext(ScanCode::home), 4},
      {"insert", "\x1b[2~", ext(ScanCode::insert), 4},
      {"delete", "\x1b[3~", ext(ScanCode::del), 4},
      {"shift-delete", "\x1b[3;2~", ext(ScanCode::del), 6},
      {"end 4~", "\x1b[4~", ext(ScanCode::end), 4},
      {"page up", "\x1b[5~", ext(ScanCode::page_up), 4},
      {"page down", "\x1b[6~", ext(ScanCode::page_down), 4},
      {"home 7~", "\x1b[7~", ext(ScanCode::home), 4},
      {"end 8~", "\x1b[8~", ext(ScanCode::end), 4},
      {"f1 11~", "\x1b[11~", ext(ScanCode::f1), 5},
      {"f5", "\x1b[15~", ext(ScanCode::f5), 5},
      {"f6", "\x1b[17~", ext(ScanCode::f6), 5},
      {"f10", "\x1b[21~", ext(ScanCode::f10), 5},
      {"f11", "\x1b[23~", ext(ScanCode::f11), 5},
      {"f12", "\x1b[24~", ext(ScanCode::f12), 5},
      {"linux f1", "\x1b[[A", ext(ScanCode::f1), 4},
      {"linux f5", "\x1b[[E", ext(ScanCode::f5), 4},
      {"linux unknown", "\x1b[[Z", 0, 4},
      {"unknown tilde number", "\x1b[16~", 0, 5},
      {"large tilde number", "\x1b[200~", 0, 6},
      {"shift-tab", "\x1b[Z", 0, 3},
      {"private mouse report", "\x1b[<0;3;4M", 0, 9},
      {"intermediate byte", "\x1b[1 q", 0, 5},
      {"sequence cut by a control", "\x1b[1\r", 0, 3},
      {"unknown ss3", "\x1bOj", 0, 3},
      {"alt-x", "\x1bx", 0, 2},
      {"alt with cyrillic", "\x1b\xD0\x9F", 0, 3},
      {"two escapes: the first alone", "\x1b\x1b[A", 27, 1},
      {"escape sequence on a cp866 terminal", "\x1b[A", ext(ScanCode::up), 3, Charset::cp866},
      {"sequence followed by type-ahead", "\x1b[Bxyz", ext(ScanCode::down), 3},
  };
  for (const KeyCase& c : cases) {
    // Passing true makes the row prove that the bytes alone settle the key; a decoder that waited
    // for more here would hold back a finished key.
    const KeyDecode got = decode(c.bytes, true, c.charset, c.erase);
    EXPECT_TRUE(got.complete) << c.name;
    EXPECT_EQ(got.key, c.key) << c.name;
    EXPECT_EQ(got.used, c.used) << c.name;
  }
}

// The start of a longer key: while more may come the decoder waits; when
// nothing more came in time it decides on what it has.
struct CutCase {
  const char* name;
  std::string bytes;
  uint16_t key_when_alone;
  // In these rows it is the whole input, so nothing of a broken sequence is left to be taken for
  // typed text: "\x1b[1;5" uses all 5 bytes.
  size_t used_when_alone;
};

TEST(KeyDecoder, KeysCutShort) {
  const std::vector<CutCase> cases = {
      {"lone esc", "\x1b", 27, 1},
      {"esc [", "\x1b[", 0, 2},
      {"esc O", "\x1bO", 0, 2},
      {"csi with parameter", "\x1b[1;5", 0, 5},
      {"csi tilde without final", "\x1b[3", 0, 3},
      {"linux function key", "\x1b[[", 0, 3},
      {"first byte of two-byte utf-8", "\xD0", 0, 1},
      {"two bytes of three-byte utf-8", "\xE2\x95", 0, 2},
      {"three bytes of four-byte utf-8", "\xF0\x9F\x98", 0, 3},
      {"esc before a cut character", "\x1b\xD0", 0, 2},
  };
  for (const CutCase& c : cases) {
    // Escape alone has to wait as well, since it may be the start of an arrow key such as
    // "\x1b[A".
    EXPECT_FALSE(decode(c.bytes, true, Charset::utf8, erase_del).complete) << c.name;
    const KeyDecode alone = decode(c.bytes, false, Charset::utf8, erase_del);
    EXPECT_TRUE(alone.complete) << c.name;
    EXPECT_EQ(alone.key, c.key_when_alone) << c.name;
    EXPECT_EQ(alone.used, c.used_when_alone) << c.name;
  }
}

// A character split over reads decodes once its last byte is there.
TEST(KeyDecoder, SplitCharacterCompletesByteByByte) {
  // U+044F, which has code EFh in code page 866.
  const std::string ya = "\xD1\x8F";
  EXPECT_FALSE(decode(ya.substr(0, 1), true, Charset::utf8, erase_del).complete);
  const KeyDecode whole = decode(ya, true, Charset::utf8, erase_del);
  EXPECT_TRUE(whole.complete);
  EXPECT_EQ(whole.key, 0xEF);
}

TEST(KeyDecoder, OverlongSequenceIsCutAtItsLimit) {
  // 102 bytes of parameters with no final byte. Even with more expected the decoder must give up
  // before their end, or such input would keep it waiting for good.
  const std::string endless = "\x1b[" + std::string(100, '1');
  const KeyDecode got = decode(endless, true, Charset::utf8, erase_del);
  EXPECT_TRUE(got.complete);
  EXPECT_EQ(got.key, 0);
  EXPECT_LT(got.used, endless.size());
}

// Every code-page-866 glyph typed as UTF-8 comes back as its own code (the
// house glyph as 7Fh, not as Backspace: only the byte 7Fh is the erase key).
TEST(KeyDecoder, EveryPrintableGlyphRoundTrips) {
  // An `int`, because a `uint8_t` counter would wrap from 255 to 0 and the loop would not end.
  for (int code = 0x20; code < 256; ++code) {
    std::vector<uint8_t> out(max_glyph_bytes);
    const size_t count = glyph_bytes(out, static_cast<uint8_t>(code), Charset::utf8);
    // Cuts the buffer to the bytes written, so that `used` is checked against the exact length of
    // the glyph: 1 for a letter, 3 for the house.
    out.resize(count);
    const KeyDecode got = decode_key(out, true, erase_del, Charset::utf8);
    EXPECT_EQ(got.key, code) << "code " << code;
    EXPECT_EQ(got.used, count) << "code " << code;
  }
}

}  // namespace
