// The strict readers of the patch recipe's values: masked hex, the bytes
// written and their guard, the range and the count, and which of them go
// together.
#include "cli/values.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A parser of masked bytes, as the table rows name it.
using MaskedParser = bool (*)(std::string_view, MaskedBytes&, std::string&);

// One row of a parser table. An empty error marks text the parser must take, and then bytes and
// mask are compared; with an error set, those two fields are not looked at, so refused rows leave
// them as {}.
struct MaskedCase {
  std::string text;
  Bytes bytes;        // when taken
  Bytes mask;         // when taken
  std::string error;  // when refused
};

// Runs one parser over its table. Each row starts from a fresh value and error, so nothing carries
// over from the row before. For refused text only the result and the message are checked, not what
// the parser left in value.
void check_masked(MaskedParser parse, const std::vector<MaskedCase>& cases) {
  for (const MaskedCase& c : cases) {
    MaskedBytes value;
    std::string error;
    EXPECT_EQ(parse(c.text, value, error), c.error.empty()) << c.text;
    if (c.error.empty()) {
      EXPECT_EQ(value.bytes, c.bytes) << c.text;
      EXPECT_EQ(value.mask, c.mask) << c.text;
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
}

TEST(MaskedValues, HexPatternsTakeWholeAndHalfByteMasks) {
  check_masked(
      parse_hex_pattern,
      {
          {"33 ?? ?? 35", {0x33, 0, 0, 0x35}, {0xFF, 0, 0, 0xFF}, ""},
          {"4?:?a", {0x40, 0x0A}, {0xF0, 0x0F}, ""},
          {"??3F", {0x00, 0x3F}, {0x00, 0xFF}, ""},
          {"?0", {0x00}, {0x0F}, ""},
          {"de ad", {0xDE, 0xAD}, {0xFF, 0xFF}, ""},
          {"", {}, {}, "--hex: no bytes given"},
          {"??", {}, {}, "--hex: '?\?': a pattern needs at least one fixed hex digit"},
          {"?? ??:??", {}, {}, "--hex: '?? ??:?\?': a pattern needs at least one fixed hex digit"},
          {"4", {}, {}, "--hex: '4': a byte needs two hex digits or '?'s at character 1"},
          {"?", {}, {}, "--hex: '?': a byte needs two hex digits or '?'s at character 1"},
          {"???", {}, {}, "--hex: '??\?': a byte needs two hex digits or '?'s at character 3"},
          {"41 4", {}, {}, "--hex: '41 4': a byte needs two hex digits or '?'s at character 4"},
          {"4? ?", {}, {}, "--hex: '4? ?': a byte needs two hex digits or '?'s at character 4"},
          {"4*", {}, {}, "--hex: '4*': not a hex digit, '?', a space or a colon at character 2"},
          {"? ?", {}, {}, "--hex: '? ?': a byte needs two hex digits or '?'s at character 1"},
          {" ??41",
           {},
           {},
           "--hex: ' ??41': a space or colon must stand between two bytes at "
           "character 1"},
      });
}

// Each mask here is 0xFF for a byte to write or 0x00 for one to keep. Half bytes, which a pattern
// takes, are refused at the first character of their pair: in "41 ?A" that is 4.
TEST(MaskedValues, WritesKeepWholeBytesOnly) {
  check_masked(
      parse_write,
      {
          {"90 90 ?? eb", {0x90, 0x90, 0x00, 0xEB}, {0xFF, 0xFF, 0x00, 0xFF}, ""},
          {"00", {0x00}, {0xFF}, ""},
          {"??:41", {0x00, 0x41}, {0x00, 0xFF}, ""},
          {"", {}, {}, "--write: no bytes given"},
          {"?? ??", {}, {}, "--write: '?? ?\?': nothing written: every byte is ??"},
          {"4?",
           {},
           {},
           "--write: '4?': a byte is written whole: two hex digits, or ?? to keep it at "
           "character 1"},
          {"41 ?A",
           {},
           {},
           "--write: '41 ?A': a byte is written whole: two hex digits, or ?? to keep it "
           "at character 4"},
          {"???", {}, {}, "--write: '??\?': a byte needs two hex digits, or ?? at character 3"},
          {"9", {}, {}, "--write: '9': a byte needs two hex digits, or ?? at character 1"},
      });
}

TEST(MaskedValues, ExpectTakesMasksAndMustCheckSomething) {
  check_masked(
      parse_expect,
      {
          {"e8 ?? ?? ?? ??", {0xE8, 0, 0, 0, 0}, {0xFF, 0, 0, 0, 0}, ""},
          {"7?", {0x70}, {0xF0}, ""},
          {"??", {}, {}, "--expect: '?\?': nothing to check: every byte is ??"},
          {"7", {}, {}, "--expect: '7': a byte needs two hex digits or '?'s at character 1"},
      });
}

TEST(MaskedValues, HexWithoutMasksStaysAsItWas) {
  // The option mode's --hex of today refuses '?' as any other character.
  Bytes bytes;
  std::string error;
  EXPECT_FALSE(parse_hex("4?", bytes, error));
  EXPECT_EQ(error, "--hex: '4?': not a hex digit, a space or a colon at character 2");
}

TEST(MaskedValues, UpToTheLongestAndNoLonger) {
  std::string hex;
  for (size_t i = 0; i < max_fragment_bytes; ++i)
    hex += "??";
  MaskedBytes value;
  std::string error;
  ASSERT_TRUE(parse_hex_pattern("41" + hex.substr(2), value, error)) << error;
  EXPECT_EQ(value.bytes.size(), max_fragment_bytes);
  EXPECT_EQ(value.mask.size(), max_fragment_bytes);
  for (const auto& [name, parse] : std::vector<std::pair<std::string, MaskedParser>>{
           {"--hex", parse_hex_pattern}, {"--write", parse_write}, {"--expect", parse_expect}}) {
    EXPECT_FALSE(parse("41" + hex, value, error)) << name;
    EXPECT_EQ(error, name + ": longer than 65536 bytes");
  }
}

// The five UTF-8 bytes of the text become three in code page 866, which the default Encoding
// stands for here. The euro sign has no place in that page, so the text is refused rather than
// written with a substitute.
TEST(MaskedValues, WriteTextIsTheTextsBytesEveryOneWritten) {
  UserLocale utf8;
  utf8.codeset = "UTF-8";
  utf8.text = LocaleText::utf8;
  MaskedBytes write;
  std::string error;
  ASSERT_TRUE(parse_write_text("Да!", utf8, Encoding{}, write, error)) << error;
  EXPECT_EQ(write.bytes, (Bytes{0x84, 0xA0, 0x21}));
  EXPECT_EQ(write.mask, (Bytes{0xFF, 0xFF, 0xFF}));
  EXPECT_FALSE(parse_write_text("€", utf8, Encoding{}, write, error));
  EXPECT_EQ(error, "--write-text: character U+20AC '€' is not in code page 866");
}

// The guard's length comes first and the write's second; an empty result means they fit. The
// unequal pairs also cover "1 byte" against "2 bytes" on both sides of the message.
TEST(WrittenBytes, ExpectMustBeAsLongAsTheWrite) {
  EXPECT_EQ(expect_fits_write(3, 3), "");
  EXPECT_EQ(expect_fits_write(1, 1), "");
  EXPECT_EQ(expect_fits_write(2, 1),
            "--expect: 2 bytes for 1 byte written: it must be as long as the write");
  EXPECT_EQ(expect_fits_write(1, 4),
            "--expect: 1 byte for 4 bytes written: it must be as long as the write");
}

TEST(WrittenBytes, OneWayOfWritingAndAGuardOnlyWithIt) {
  struct Case {
    WriteOptions given;
    std::string complaint;
  };
  const std::vector<Case> cases = {
      {{.code = true}, ""},
      {{.write = true, .expect = true}, ""},
      {{.write_text = true}, ""},
      {{.code = true, .expect = true}, ""},
      {{}, ""},
      {{.code = true, .write = true}, "--code and --write cannot be used together"},
      {{.code = true, .write_text = true}, "--code and --write-text cannot be used together"},
      {{.write = true, .write_text = true}, "--write and --write-text cannot be used together"},
      {{.expect = true}, "--expect needs --code, --write or --write-text"},
  };
  for (const Case& c : cases) {
    // Rows have no text to name them, so a failure prints the four flags in the order code, write,
    // write_text, expect.
    EXPECT_EQ(write_conflict(c.given), c.complaint)
        << c.given.code << c.given.write << c.given.write_text << c.given.expect;
  }
}

TEST(Limits, RangesAreOffsetsFromNotPastTo) {
  constexpr int64_t end = INT64_MAX;
  struct Case {
    std::string text;
    // No taken range starts below 0, so -1 is free to mark refusal, and a row giving only its text
    // is a refused one.
    int64_t from = -1;  // -1: refused
    int64_t to = -1;
  };
  // A missing FROM is 0 and a missing TO is the largest int64_t. Equal ends are taken, as in
  // "5:5". Signs are refused even on zero, and so is a number one past the largest.
  const std::vector<Case> cases = {
      {"3:9", 3, 9},
      {"0:0", 0, 0},
      {"5:5", 5, 5},
      {":100", 0, 100},
      {"100:", 100, end},
      {":", 0, end},
      {"0:9223372036854775807", 0, end},
      {"9:3"},
      {"1:0"},
      {""},
      {"5"},
      {"5-9"},
      {"1:2:3"},
      {"-1:5"},
      {"-0:5"},
      {"0:-0"},
      {" 1:5"},
      {"1:5 "},
      {"+1:5"},
      {"0x10:"},
      {"9223372036854775808:"},
  };
  for (const Case& c : cases) {
    ByteRange range;
    // -7 is neither a possible offset nor the table's own mark, so finding it afterwards proves
    // that a refused text left from untouched.
    range.from = -7;
    std::string error;
    EXPECT_EQ(parse_range(c.text, range, error), c.from >= 0) << c.text;
    if (c.from >= 0) {
      EXPECT_EQ(range.from, c.from) << c.text;
      EXPECT_EQ(range.to, c.to) << c.text;
    } else {
      EXPECT_EQ(range.from, -7) << c.text;
      // These two are well formed but reversed and get their own message; the other refusals,
      // overflow included, share the one about the form.
      if (c.text == "9:3" || c.text == "1:0") {
        EXPECT_EQ(error, "--range: '" + c.text + "': FROM is past TO");
      } else {
        EXPECT_EQ(error, "--range: '" + c.text +
                             "' is not FROM:TO, two decimal byte offsets (either may be left out)");
      }
    }
  }
}

// A want of -1 marks refusal. Leading zeros do not change the base or the value: "0009" is 9,
// while "000" is still zero and refused.
TEST(Limits, MaxCountsAreOneOrMore) {
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"1", 1},   {"3", 3},    {"0009", 9}, {"9223372036854775807", INT64_MAX},
      {"0", -1},  {"000", -1}, {"-1", -1},  {"-5", -1},
      {"", -1},   {"+1", -1},  {"1e3", -1}, {"9223372036854775808", -1},
      {" 2", -1}, {"0x10", -1}};
  for (const auto& [text, want] : cases) {
    // Starting at -1 lets the check below show that a refused text did not change count.
    int64_t count = -1;
    std::string error;
    EXPECT_EQ(parse_max_count(text, count, error), want > 0) << text;
    if (want > 0) {
      EXPECT_EQ(count, want) << text;
    } else {
      EXPECT_EQ(count, -1) << text;
      EXPECT_EQ(error, "--max-count: '" + text + "' is not a count from 1 to 9223372036854775807");
    }
  }
}

}  // namespace
