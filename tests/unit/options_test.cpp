// The shared long-option loop, its complaints and the version text, and the
// strict readers of the option mode's values.
#include "cli/options.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "cli/values.h"

namespace {

// The tests name entries by their index here (0 "fragment", 1 "offset", 2 "dry-run"), so a new
// entry belongs at the end. "undo-log" stands before "undo" on purpose: "--undo" is a prefix of
// both and must still choose the exact name, and the complaint about "--u" lists the two in this
// order.
constexpr std::array<OptionEntry, 6> table = {{
    {"fragment", OptionValue::required},
    {"offset", OptionValue::required},
    {"dry-run", OptionValue::none},
    {"undo-log", OptionValue::required},
    {"undo", OptionValue::required},
    {"help", OptionValue::none},
}};

// The parse written back as text: "name=value" for options, "<operand>" for
// operands, then "!error:bad" when the parse failed.
std::string parse_text(std::vector<std::string> words) {
  // parse_args takes writable char pointers, which is why the words come in by value: the pointers
  // lead into this function's own copies, and these live until the text is built.
  std::vector<char*> args;
  for (std::string& word : words)
    args.push_back(word.data());
  const ParsedArgs parsed = parse_args(args, table);
  std::string text;
  for (const OptionHit& hit : parsed.options) {
    text += std::string(table[hit.entry].name) + "=" + std::string(hit.value) + " ";
  }
  for (const std::string_view operand : parsed.operands)
    text += "<" + std::string(operand) + "> ";
  // There is no default case, so a compiler that warns about unhandled enumerators points here
  // when ArgsError gains one.
  switch (parsed.error) {
    case ArgsError::none:
      break;
    case ArgsError::unknown_option:
      text += "!unknown:";
      break;
    case ArgsError::ambiguous:
      text += "!ambiguous:";
      break;
    case ArgsError::missing_value:
      text += "!missing:";
      break;
    case ArgsError::unwanted_value:
      text += "!unwanted:";
      break;
  }
  // The bad word is shown as it was typed, with its value and without completing an abbreviation:
  // "--u=log" gives "!ambiguous:--u=log".
  if (parsed.error != ArgsError::none) text += std::string(parsed.bad);
  return text;
}

TEST(ParseArgs, SortsOptionsAndOperands) {
  struct Case {
    std::vector<std::string> args;
    std::string parsed;
  };
  // A required value is what follows the first '=', or else the next word. That word may be empty
  // or start with one dash ("-1"), but one that starts with "--" is not taken, so "--fragment
  // --dry-run" lacks its value.
  const std::vector<Case> cases = {
      {{}, ""},
      {{"file"}, "<file> "},
      {{"--fragment=Hello", "file"}, "fragment=Hello <file> "},
      {{"--fragment", "Hello", "file"}, "fragment=Hello <file> "},
      {{"--fragment=", "file"}, "fragment= <file> "},
      {{"--fragment=a=b"}, "fragment=a=b "},
      {{"--fragment", "-1"}, "fragment=-1 "},
      {{"--offset", "", "file"}, "offset= <file> "},
      // an option wherever it stands, operands that look like options kept
      {{"file", "--dry-run"}, "dry-run= <file> "},
      {{"-x", "-1", "-"}, "<-x> <-1> <-> "},
      {{"file", "-1", "--dry-run", "more"}, "dry-run= <file> <-1> <more> "},
      // "--" ends the options
      {{"--dry-run", "--", "--help", "-x"}, "dry-run= <--help> <-x> "},
      {{"--"}, ""},
      // abbreviations: unique prefixes, and an exact name always wins
      {{"--frag=A", "--dry"}, "fragment=A dry-run= "},
      {{"--undo=log"}, "undo=log "},
      {{"--undo-", "log"}, "undo-log=log "},
      {{"--u=log"}, "!ambiguous:--u=log"},
      {{"--he"}, "help= "},
      // errors stop the parse; the options before them are kept
      {{"--help", "--bogus", "file"}, "help= !unknown:--bogus"},
      {{"--=x"}, "!unknown:--=x"},
      {{"---fragment=x"}, "!unknown:---fragment=x"},
      {{"--offset"}, "!missing:--offset"},
      {{"--fragment", "--dry-run", "file"}, "!missing:--fragment"},
      {{"--fragment", "--"}, "!missing:--fragment"},
      {{"--dry-run=yes"}, "!unwanted:--dry-run=yes"},
      {{"--help="}, "!unwanted:--help="},
  };
  for (const Case& c : cases) {
    // The joined words serve only to name the case when it fails.
    std::string joined;
    for (const std::string& arg : c.args)
      joined += arg + " ";
    EXPECT_EQ(parse_text(c.args), c.parsed) << joined;
  }
}

// The indices are those of the table: "--offset" (1) is given twice and its later value 22 counts,
// "--dry-run" (2) once, and "--fragment" (0) not at all, for which last_option gives null.
TEST(ParseArgs, LastValueWins) {
  std::array<std::string, 3> words = {"--offset=1", "--dry-run", "--offset=22"};
  std::array<char*, 3> args = {words[0].data(), words[1].data(), words[2].data()};
  const ParsedArgs parsed = parse_args(args, table);
  // This one must be an ASSERT, since the next line dereferences the pointer.
  ASSERT_NE(last_option(parsed, 1), nullptr);
  EXPECT_EQ(last_option(parsed, 1)->value, "22");
  EXPECT_TRUE(has_option(parsed, 2));
  EXPECT_FALSE(has_option(parsed, 0));
  EXPECT_EQ(last_option(parsed, 0), nullptr);
}

// An unknown option is quoted with its value, but an unwanted value is left out of its message:
// the parse keeps "--dry-run=1" as the bad word, and the complaint names '--dry-run' alone.
TEST(ParseArgs, ComplaintsInTheGnuFormat) {
  struct Case {
    std::string arg;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"--bogus=1", "prog: unrecognized option '--bogus=1'\n"},
      {"--u", "prog: option '--u' is ambiguous; possibilities: '--undo-log' '--undo'\n"},
      {"--offset", "prog: option '--offset' requires an argument\n"},
      {"--dry-run=1", "prog: option '--dry-run' doesn't allow an argument\n"},
  };
  for (const Case& c : cases) {
    std::string word = c.arg;
    std::array<char*, 1> args = {word.data()};
    const ParsedArgs parsed = parse_args(args, table);
    // Capturing starts after the parse, so the text compared is what print_args_error writes.
    testing::internal::CaptureStderr();
    print_args_error("prog", parsed, table);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              c.message + "Try 'prog --help' for more information.\n");
  }
}

TEST(PrintVersion, NamesTheProgramAndTheVersionFirst) {
  testing::internal::CaptureStdout();
  ASSERT_TRUE(print_version("latcyr"));
  const std::string text = testing::internal::GetCapturedStdout();
  // The first line must be the name, one space and the version, with nothing after it.
  EXPECT_EQ(text.substr(0, text.find('\n')), "latcyr " + std::string(tools_version()));
  EXPECT_NE(text.find("\nCopyright (C) "), std::string::npos);
  EXPECT_FALSE(tools_version().empty());
}

// A wanted value of -1 marks a text that must be refused, which is possible because no accepted
// offset is negative. INT64_MAX is taken and the number one above it refused, so an overflow is an
// error and is not clamped. Leading zeros are allowed, signs and spaces are not, even in "-0".
TEST(OptionValues, OffsetsAreWholeDecimalNumbers) {
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"0", 0},
      {"7", 7},
      {"007", 7},
      {"5242880", 5242880},
      {"9223372036854775807", INT64_MAX},
      // refused
      {"", -1},
      {"-1", -1},
      {"+1", -1},
      {" 1", -1},
      {"1 ", -1},
      {"12x", -1},
      {"0x10", -1},
      {"-0", -1},
      {"9223372036854775808", -1},
      {"99999999999999999999999", -1},
  };
  for (const auto& [text, want] : cases) {
    // Starting at -1, an offset that was accepted but never stored would differ from every wanted
    // value.
    int64_t offset = -1;
    std::string error;
    EXPECT_EQ(parse_offset(text, offset, error), want >= 0) << text;
    if (want >= 0) {
      EXPECT_EQ(offset, want) << text;
    } else {
      EXPECT_EQ(error,
                "--offset: '" + text + "' is not a decimal number from 0 to 9223372036854775807");
    }
  }
}

// Decimal codes may have leading zeros ("0255" is 255), but hex ones have one or two digits after
// 0x, so "0x041" is refused although its value would fit. The wanted value is an int because -1,
// the mark of a refusal, has no place in a uint8_t.
TEST(OptionValues, CodesAreDecimalOrHexBytes) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"0", 0},       {"65", 65},          {"255", 255},  {"0255", 255}, {"0x41", 0x41},
      {"0XfF", 0xFF}, {"0x7", 7},          {"0x00", 0},   {"256", -1},   {"-1", -1},
      {"", -1},       {"0x", -1},          {"0x100", -1}, {"0x0FF", -1}, {"0x041", -1},
      {"0xg1", -1},   {"x41", -1},         {"41h", -1},   {"1e2", -1},   {" 65", -1},
      {"+65", -1},    {"99999999999", -1},
  };
  for (const auto& [text, want] : cases) {
    uint8_t code = 0;
    std::string error;
    EXPECT_EQ(parse_code(text, code, error), want >= 0) << text;
    if (want >= 0) {
      EXPECT_EQ(code, want) << text;
    } else {
      EXPECT_EQ(error, "--code: '" + text + "' is not a code from 0 to 255 (or 0x00 to 0xFF)");
    }
  }
}

// Positions in the messages count characters from 1. A digit without a partner is reported at its
// own place: 3 in "abc", 1 in "a bc". Several separators may stand between two bytes, as in
// "DE:ad: 08", but none before the first or after the last.
TEST(OptionValues, HexTakesPairsWithSeparatorsBetweenBytes) {
  using Bytes = std::vector<uint8_t>;
  struct Case {
    std::string text;
    Bytes bytes;        // when taken
    std::string error;  // when refused
  };
  const std::vector<Case> cases = {
      {"de ad 00 0d", {0xDE, 0xAD, 0x00, 0x0D}, ""},
      {"dead000d", {0xDE, 0xAD, 0x00, 0x0D}, ""},
      {"DE:ad: 08", {0xDE, 0xAD, 0x08}, ""},
      {"ff", {0xFF}, ""},
      {"", {}, "--hex: no bytes given"},
      {"abc", {}, "--hex: 'abc': a byte needs two hex digits at character 3"},
      {"a bc", {}, "--hex: 'a bc': a byte needs two hex digits at character 1"},
      {"0g", {}, "--hex: '0g': not a hex digit, a space or a colon at character 2"},
      {"0x41", {}, "--hex: '0x41': not a hex digit, a space or a colon at character 2"},
      {"de-ad", {}, "--hex: 'de-ad': not a hex digit, a space or a colon at character 3"},
      {"de\tad", {}, "--hex: 'de\tad': not a hex digit, a space or a colon at character 3"},
      {" de", {}, "--hex: ' de': a space or colon must stand between two bytes at character 1"},
      {"de:", {}, "--hex: 'de:': a space or colon must stand between two bytes at character 3"},
  };
  for (const Case& c : cases) {
    Bytes bytes;
    std::string error;
    // An empty error text in a case means that the input must be taken.
    EXPECT_EQ(parse_hex(c.text, bytes, error), c.error.empty()) << c.text;
    if (c.error.empty()) {
      EXPECT_EQ(bytes, c.bytes) << c.text;
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
}

// The limit counts the resulting bytes, not the characters typed: 65,536 pairs "5a" are 131,072
// characters and still fit, and one more pair does not.
TEST(OptionValues, FragmentsUpToTheLongestAndNoLonger) {
  std::vector<uint8_t> bytes;
  std::string error;
  std::string hex;
  for (size_t i = 0; i < max_fragment_bytes; ++i)
    hex += "5a";
  ASSERT_TRUE(parse_hex(hex, bytes, error));
  EXPECT_EQ(bytes.size(), max_fragment_bytes);
  EXPECT_FALSE(parse_hex(hex + "00", bytes, error));
  EXPECT_EQ(error, "--hex: longer than 65536 bytes");

  const std::string text(max_fragment_bytes, 'z');
  // The vector still holds the bytes of the hex text, so the size checked next also shows that the
  // result replaces them: appended, it would be 131,072.
  ASSERT_TRUE(fragment_from_text(text, LocaleCoding::utf8, bytes, error));
  EXPECT_EQ(bytes.size(), max_fragment_bytes);
  // Two bytes of UTF-8 each, one of code page 866: 65,536 characters fit.
  std::string cyrillic;
  for (size_t i = 0; i < max_fragment_bytes; ++i)
    cyrillic += "я";
  ASSERT_TRUE(fragment_from_text(cyrillic, LocaleCoding::utf8, bytes, error));
  EXPECT_EQ(bytes.size(), max_fragment_bytes);
  // In code page 866 each character is one byte already, so the added "z" makes 65,537.
  EXPECT_FALSE(fragment_from_text(text + "z", LocaleCoding::cp866, bytes, error));
  EXPECT_EQ(error, "--fragment: longer than 65536 bytes");
}

// Only the UTF-8 locale converts, and there a character without a place in code page 866 is
// refused by its code point, broken UTF-8 by its byte counted from 1. The same three bytes E2 82
// AC are the refused '€' in UTF-8 and pass unchanged in the plain locale. An empty fragment is
// refused in both.
TEST(OptionValues, FragmentTextFollowsTheLocale) {
  using Bytes = std::vector<uint8_t>;
  struct Case {
    std::string text;
    LocaleCoding coding;
    Bytes bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"Hello", LocaleCoding::utf8, {'H', 'e', 'l', 'l', 'o'}, ""},
      {"Привет", LocaleCoding::utf8, {0x8F, 0xE0, 0xA8, 0xA2, 0xA5, 0xE2}, ""},
      {"Ёё░", LocaleCoding::utf8, {0xF0, 0xF1, 0xB0}, ""},
      {"a€b", LocaleCoding::utf8, {}, "--fragment: character U+20AC '€' is not in code page 866"},
      {"é", LocaleCoding::utf8, {}, "--fragment: character U+00E9 'é' is not in code page 866"},
      {"ab\xff", LocaleCoding::utf8, {}, "--fragment: invalid UTF-8 at byte 3"},
      {"\xd0", LocaleCoding::utf8, {}, "--fragment: invalid UTF-8 at byte 1"},
      // code page 866 and the C locale: the bytes as they are
      {"\x8F\xE0\xff", LocaleCoding::cp866, {0x8F, 0xE0, 0xFF}, ""},
      {"\xe2\x82\xac", LocaleCoding::plain, {0xE2, 0x82, 0xAC}, ""},
      {"", LocaleCoding::utf8, {}, "--fragment: the fragment is empty"},
      {"", LocaleCoding::plain, {}, "--fragment: the fragment is empty"},
  };
  for (const Case& c : cases) {
    Bytes bytes;
    std::string error;
    EXPECT_EQ(fragment_from_text(c.text, c.coding, bytes, error), c.error.empty()) << c.text;
    if (c.error.empty()) {
      EXPECT_EQ(bytes, c.bytes) << c.text;
    } else {
      EXPECT_EQ(error, c.error) << c.text;
    }
  }
}

}  // namespace
