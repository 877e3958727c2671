#include "latcyr/lookalike.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

// Test names and messages show a path by its name; GoogleTest finds this
// beside the enum.
void PrintTo(LookalikePath path, std::ostream* out) {
  *out << lookalike_path_name(path);
}

namespace {

// The expected table, built here from the 25 pairs on their own so that a
// slip in the program's table (a wrong byte, a missing or extra entry) shows.
std::array<uint8_t, 256> expected_table() {
  const std::vector<std::pair<char, uint8_t>> pairs = {
      {'A', 0x80}, {'B', 0x82}, {'C', 0x91}, {'E', 0x85}, {'H', 0x8D}, {'K', 0x8A}, {'M', 0x8C},
      {'O', 0x8E}, {'P', 0x90}, {'T', 0x92}, {'X', 0x95}, {'Y', 0x93}, {'a', 0xA0}, {'b', 0xA2},
      {'c', 0xE1}, {'e', 0xA5}, {'g', 0xA4}, {'k', 0xAA}, {'m', 0xE2}, {'n', 0xAF}, {'o', 0xAE},
      {'p', 0xE0}, {'u', 0xA8}, {'x', 0xE5}, {'y', 0xE6},
  };
  std::array<uint8_t, 256> table{};
  for (int i = 0; i < 256; ++i)
    table[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  for (const auto& [latin, cyrillic] : pairs)
    table[static_cast<uint8_t>(latin)] = cyrillic;
  return table;
}

TEST(LookalikeTable, EveryEntryMatchesThe25Pairs) {
  const std::array<uint8_t, 256> expected = expected_table();
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(lookalike_table[i], expected[i]) << "input byte " << i;
}

TEST(LookalikeTable, ASecondPassChangesNothing) {
  for (size_t i = 0; i < lookalike_table.size(); ++i)
    EXPECT_EQ(lookalike_table[lookalike_table[i]], lookalike_table[i]) << "input byte " << i;
}

TEST(LookalikeConvert, MapsEveryByteInPlace) {
  struct Case {
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{'H', 'e', 'l', 'l', 'o'}, {0x8D, 0xA5, 'l', 'l', 0xAE}},
      {{'T', 'O', 'P', ' ', '1', '0', 0x0D, 0x0A}, {0x92, 0x8E, 0x90, ' ', '1', '0', 0x0D, 0x0A}},
      {{0x00, 0x1A, 0xFF, 'z', 'Z'}, {0x00, 0x1A, 0xFF, 'z', 'Z'}},
  };
  for (Case c : cases) {
    lookalike_convert(c.in);
    EXPECT_EQ(c.in, c.out);
  }
}

// The table applied byte by byte: the reference for every path.
std::vector<uint8_t> by_table(std::vector<uint8_t> bytes) {
  for (uint8_t& byte : bytes)
    byte = lookalike_table[byte];
  return bytes;
}

// Each test runs once per path; a path this CPU cannot run is skipped.
class LookalikePathTest : public testing::TestWithParam<LookalikePath> {
 protected:
  void SetUp() override {
    if (!lookalike_path_supported(GetParam())) GTEST_SKIP() << "this CPU lacks the path";
  }
};

TEST_P(LookalikePathTest, EveryByteValueInEveryLaneAtEveryAlignment) {
  // 256 + 32 bytes counting up from `first`: over 32 starting values each
  // byte value passes through every position of a 32-byte vector.
  std::vector<uint8_t> buffer(64 + 288);
  for (size_t alignment = 0; alignment < 64; ++alignment)
    for (size_t first = 0; first < 32; ++first) {
      std::vector<uint8_t> in(288);
      for (size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<uint8_t>(first + i);
      const std::span<uint8_t> bytes(buffer.data() + alignment, in.size());
      std::copy(in.begin(), in.end(), bytes.begin());
      lookalike_convert(GetParam(), bytes);
      ASSERT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), by_table(in))
          << "alignment " << alignment << ", first byte " << first;
    }
}

TEST_P(LookalikePathTest, EveryLengthUpTo100AtEveryAlignmentTouchesNothingOutside) {
  // Guard bytes around the span are letters that the mapping would change.
  std::mt19937 random(866);
  for (size_t alignment = 0; alignment < 64; ++alignment)
    for (size_t length = 0; length <= 100; ++length) {
      std::vector<uint8_t> buffer(64 + 100 + 64, 'A');
      std::vector<uint8_t> in(length);
      for (uint8_t& byte : in)
        byte = static_cast<uint8_t>(random());
      std::copy(in.begin(), in.end(), buffer.begin() + static_cast<ptrdiff_t>(alignment));
      std::vector<uint8_t> expected = buffer;
      std::copy(in.begin(), in.end(), expected.begin() + static_cast<ptrdiff_t>(alignment));
      const std::vector<uint8_t> mapped = by_table(in);
      std::copy(mapped.begin(), mapped.end(), expected.begin() + static_cast<ptrdiff_t>(alignment));
      lookalike_convert(GetParam(), std::span<uint8_t>(buffer.data() + alignment, length));
      ASSERT_EQ(buffer, expected) << "alignment " << alignment << ", length " << length;
    }
}

TEST_P(LookalikePathTest, RandomBlocksAsTheTableMapsThem) {
  // Blocks up to 70 000 bytes, each drawn either from every byte value or
  // from 3Fh..80h, the edges of the rows that change.
  std::mt19937 random(1251);
  for (int block = 0; block < 40; ++block) {
    std::vector<uint8_t> in(random() % 70'000);
    const bool near_rows = block % 2 == 1;
    for (uint8_t& byte : in)
      byte = static_cast<uint8_t>(near_rows ? 0x3F + random() % 66 : random());
    std::vector<uint8_t> out = in;
    lookalike_convert(GetParam(), out);
    ASSERT_EQ(out, by_table(in)) << "block " << block << " of " << in.size() << " bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, LookalikePathTest,
                         testing::Values(LookalikePath::scalar, LookalikePath::sse2,
                                         LookalikePath::avx2),
                         [](const testing::TestParamInfo<LookalikePath>& info) {
                           return std::string(lookalike_path_name(info.param));
                         });

TEST(LookalikeChoosePath, ANamedPathTheCpuRunsElseTheFastest) {
  LookalikePath fastest = LookalikePath::scalar;
  for (const LookalikePath path : {LookalikePath::sse2, LookalikePath::avx2})
    if (lookalike_path_supported(path)) fastest = path;
  EXPECT_TRUE(lookalike_path_supported(LookalikePath::scalar));
  EXPECT_EQ(lookalike_choose_path(nullptr), fastest);
  for (const char* name : {"", "AVX2", "SSE2", "fast", "avx2 ", "neon"})
    EXPECT_EQ(lookalike_choose_path(name), fastest) << '"' << name << '"';
  for (const LookalikePath path :
       {LookalikePath::scalar, LookalikePath::sse2, LookalikePath::avx2}) {
    const std::string name(lookalike_path_name(path));
    EXPECT_EQ(lookalike_choose_path(name.c_str()), lookalike_path_supported(path) ? path : fastest)
        << name;
  }
  // "sse", the name of earlier releases, still chooses the 16-byte path.
  EXPECT_TRUE(lookalike_path_called("sse", LookalikePath::sse2));
  EXPECT_EQ(lookalike_choose_path("sse"),
            lookalike_path_supported(LookalikePath::sse2) ? LookalikePath::sse2 : fastest);
}

}  // namespace
