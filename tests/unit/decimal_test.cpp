/*
 * Runs patch_decimal over a table of NUL-ended texts and compares the 32-bit results, from leading
 * white space and signs to numbers too long to fit.
 */
#include "patch/decimal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

TEST(PatchDecimal, ConvertsLikeTheTextToLongConversionWrappingAt32Bits) {
  struct Case {
    std::string text;
    int32_t value;
  };
  // The long numbers keep their low 32 bits: 4294967361 is 2^32 + 65 and gives 65, and 2147483648,
  // one past the largest int32_t, gives INT32_MIN. A text with no digit where one is due gives 0.
  const std::vector<Case> cases = {
      {"65", 65},
      {"007", 7},
      {" +1", 1},
      {"\t2", 2},
      {" \n\v\f\r\t7", 7},
      {"12x", 12},
      {"1 2", 1},
      {"-1", -1},
      {"-9", -9},
      {"-0", 0},
      {"", 0},
      {"abc", 0},
      {"x12", 0},
      {"+", 0},
      {"-", 0},
      {"+-1", 0},                      // one sign only
      {"- 1", 0},                      // no space after the sign
      {std::string("\xFF") + "1", 0},  // code page 866's no-break space is not white space
      {"2147483647", 2147483647},
      {"2147483648", INT32_MIN},
      {"-2147483648", INT32_MIN},
      {"4294967295", -1},
      {"4294967361", 65},
      {"-4294967297", -1},
      {"99999999999", 1215752191},
      {"12345678901234567890", -350287150},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> text(c.text.begin(), c.text.end() + 1);  // with the NUL
    EXPECT_EQ(patch_decimal(text.data()), c.value) << '"' << c.text << '"';
  }
}

}  // namespace
