#include "conkit/cp866.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace {

TEST(Cp866FromUtf8, EveryGlyphComesBackAsItsCode) {
  // The glyphs of codes 01h-FFh in one UTF-8 text: one, two and three bytes
  // a character, the pictures of the controls and the no-break space of FFh
  // among them. Code 00h shows as a space, which is 20h.
  std::vector<uint8_t> text;
  std::vector<uint8_t> codes;
  for (unsigned code = 1; code <= 0xFF; ++code) {
    std::array<uint8_t, max_glyph_bytes> bytes{};
    const size_t length = utf8_bytes(bytes, cp866_glyph(static_cast<uint8_t>(code)));
    text.insert(text.end(), bytes.begin(), bytes.begin() + length);
    codes.push_back(static_cast<uint8_t>(code));
  }
  std::vector<uint8_t> out(codes.size());
  const Cp866Text converted = cp866_from_utf8(text, out);
  ASSERT_TRUE(converted.ok) << "stopped at byte " << converted.at << ", character U+" << std::hex
                            << static_cast<uint32_t>(converted.missing);
  EXPECT_EQ(converted.length, codes.size());
  EXPECT_EQ(converted.at, text.size());
  EXPECT_EQ(out, codes);

  // And each one alone, so that a wrong code names the glyph at fault.
  for (unsigned code = 1; code <= 0xFF; ++code) {
    std::array<uint8_t, max_glyph_bytes> bytes{};
    const size_t length = utf8_bytes(bytes, cp866_glyph(static_cast<uint8_t>(code)));
    std::array<uint8_t, 1> one{};
    const Cp866Text alone = cp866_from_utf8(std::span(bytes).first(length), one);
    EXPECT_TRUE(alone.ok && alone.length == 1 && one[0] == code) << "code " << code;
  }
}

TEST(Cp866FromUtf8, NoRoomLeftStopsBeforeTheCharacter) {
  const std::array<uint8_t, 4> text = {0xD0, 0x90, 0xD0, 0x91};  // "АБ"
  std::array<uint8_t, 1> out{};
  const Cp866Text converted = cp866_from_utf8(text, out);
  EXPECT_FALSE(converted.ok);
  EXPECT_EQ(converted.length, 1u);
  EXPECT_EQ(converted.at, 2u);
  EXPECT_EQ(converted.missing, 0u);
  EXPECT_EQ(out[0], 0x80);
}

}  // namespace
