/*
 * Checks that interleave_pattern copies a fragment with one filler byte between neighbours, giving
 * 2n - 1 bytes for n characters and none for an empty fragment. Each test takes the output's size
 * from interleave_room and keeps at least one 0xEE byte beyond the span it hands over, so that a
 * write past the room shows.
 */
#include "patchw/interleave.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

// The span only borrows the string's bytes, so the string must outlive it.
std::span<const uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(InterleavePattern, PutsTheFillerAfterEveryCharacterButTheLast) {
  struct Case {
    std::string fragment;
    uint8_t filler;
    std::vector<uint8_t> pattern;
  };
  const std::vector<Case> cases = {
      {"ABC", 0x00, {0x41, 0x00, 0x42, 0x00, 0x43}},
      {"A", 0x77, {0x41}},
      {"AB", 0xFF, {0x41, 0xFF, 0x42}},
      {"\x8F\xE0", 0x04, {0x8F, 0x04, 0xE0}},
      {"", 0x41, {}},
  };
  for (const Case& c : cases) {
    std::array<uint8_t, 16> pattern;
    pattern.fill(0xEE);
    const size_t room = interleave_room(c.fragment.size());
    ASSERT_EQ(room, c.pattern.size());
    const size_t length =
        interleave_pattern(bytes_of(c.fragment), c.filler, std::span(pattern).first(room));
    ASSERT_EQ(length, c.pattern.size());
    EXPECT_EQ(std::vector<uint8_t>(pattern.begin(), pattern.begin() + length), c.pattern);
    EXPECT_EQ(pattern[length], 0xEE) << "nothing written past the pattern";
  }
}

TEST(InterleavePattern, LongestFragmentsFitTheirRoom) {
  for (const size_t n : {size_t{139}, size_t{65536}}) {
    const std::string fragment(n, 'x');
    std::vector<uint8_t> pattern(interleave_room(n) + 1, 0xEE);
    EXPECT_EQ(
        interleave_pattern(bytes_of(fragment), 0, std::span(pattern).first(pattern.size() - 1)),
        2 * n - 1);
    // For n = 139 the last character lands at index 276, the last filler at 275, and the untouched
    // guard byte is at 277.
    EXPECT_EQ(pattern[2 * n - 2], 'x');
    EXPECT_EQ(pattern[2 * n - 3], 0);
    EXPECT_EQ(pattern[2 * n - 1], 0xEE);
  }
}

}  // namespace
