#include "latcyr/lookalike.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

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

}  // namespace
