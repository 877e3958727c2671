#include "patchw/interleave.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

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
  };
  for (const Case& c : cases) {
    std::array<uint8_t, 350> pattern;
    pattern.fill(0xEE);
    const auto n = static_cast<int32_t>(c.fragment.size());
    const int32_t length = interleave_pattern(reinterpret_cast<const uint8_t*>(c.fragment.c_str()),
                                              n, c.filler, pattern.data());
    ASSERT_EQ(length, 2 * n - 1);
    EXPECT_EQ(std::vector<uint8_t>(pattern.begin(), pattern.begin() + length), c.pattern);
    EXPECT_EQ(pattern[static_cast<size_t>(length)], 0xEE) << "nothing written past the pattern";
  }
}

TEST(InterleavePattern, LongestFragmentGives277Bytes) {
  std::string fragment(139, 'x');
  std::array<uint8_t, 350> pattern{};
  EXPECT_EQ(interleave_pattern(reinterpret_cast<const uint8_t*>(fragment.c_str()), 139, 0,
                               pattern.data()),
            277);
  EXPECT_EQ(pattern[276], 'x');
  EXPECT_EQ(pattern[275], 0);
}

TEST(InterleavePattern, EmptyFragmentGivesMinusOneAndStoresItsNul) {
  const uint8_t fragment[] = {0};
  std::array<uint8_t, 4> pattern = {9, 9, 9, 9};
  EXPECT_EQ(interleave_pattern(fragment, 0, 0x41, pattern.data()), -1);
  EXPECT_EQ(pattern, (std::array<uint8_t, 4>{0, 9, 9, 9}));
}

}  // namespace
