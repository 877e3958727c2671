#include "conkit/bytes.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

TEST(SzLength, CountsBytesBeforeTheNul) {
  struct Case {
    std::vector<uint8_t> text;
    uint16_t length;
  };
  // "ПОДОЖДИТЕ." in code page 866: one byte per letter.
  const std::vector<Case> cases = {
      {{0}, 0},
      {{'a', 0}, 1},
      {{0x8F, 0x8E, 0x84, 0x8E, 0x86, 0x84, 0x88, 0x92, 0x85, '.', 0}, 10},
      {{'a', 'b', 0, 'c', 0}, 2},
      {{0xFF, 0x80, 0}, 2},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sz_length(c.text.data()), c.length);
}

TEST(SzLength, CountsPastTheOldSignedLimit) {
  std::vector<uint8_t> text(40000, 'x');
  text.push_back(0);
  EXPECT_EQ(sz_length(text.data()), 40000);
}

TEST(SzCopy, CopiesSourceFirstTargetSecond) {
  struct Case {
    std::vector<uint8_t> source;
    std::array<uint8_t, 6> target_after;
    uint16_t copied;
  };
  // The target starts as 5 bytes of 'z' and a sentinel 'y'.
  const std::vector<Case> cases = {
      {{0}, {0, 'z', 'z', 'z', 'z', 'y'}, 0},
      {{0x61, 0x62, 0x63, 0}, {0x61, 0x62, 0x63, 0, 'z', 'y'}, 3},
      {{0xFF, 0x80, 0x01, 0x7F, 0x0D, 0}, {0xFF, 0x80, 0x01, 0x7F, 0x0D, 0}, 5},
  };
  for (const Case& c : cases) {
    std::array<uint8_t, 6> target = {'z', 'z', 'z', 'z', 'z', 'y'};
    EXPECT_EQ(sz_copy(c.source.data(), target.data()), c.copied);
    EXPECT_EQ(target, c.target_after);
  }
}

TEST(BytesCompare, ReversedSignOverSignedBytes) {
  struct Case {
    std::vector<uint8_t> a;
    std::vector<uint8_t> b;
    int16_t count;
    int16_t result;
  };
  const std::vector<Case> cases = {
      {{0x41}, {0x42}, 1, 1},                          // a smaller: 1
      {{0x42}, {0x41}, 1, -1},                         // a larger: -1
      {{0x41}, {0x41}, 1, 0},                          // equal
      {{0x80}, {0x41}, 1, 1},                          // 80h counts as -128
      {{0x41}, {0x80}, 1, -1},                         //
      {{0xFF}, {0x00}, 1, 1},                          // FFh counts as -1
      {{0x7F}, {0x80}, 1, -1},                         // 7Fh is the largest
      {{0x41, 0x00, 0x42}, {0x41, 0x00, 0x43}, 3, 1},  // NUL does not end it
      {{0x41, 0x00, 0x42}, {0x41, 0x00, 0x43}, 2, 0},  //
      {{0x41, 0x43}, {0x42, 0x41}, 2, 1},              // the first difference decides
      {{0xC4, 0x8E}, {0xC4, 0x8E}, 2, 0},              //
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bytes_compare(c.a.data(), c.b.data(), c.count), c.result)
        << "count " << c.count << " a[0] " << int{c.a[0]};
  }
}

TEST(BytesCompare, CountOfZeroOrLessReadsNothing) {
  // Null operands would crash if a single byte were read.
  for (const int16_t count : {int16_t{0}, int16_t{-1}, int16_t{-32768}})
    EXPECT_EQ(bytes_compare(nullptr, nullptr, count), 0);
}

}  // namespace
