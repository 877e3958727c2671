/*
 * Feeds rule text to parse_rules in memory and checks what comes back: either RuleLine records
 * with bytes, masks, offsets and line numbers, or false with an error that begins with the name
 * passed in. The locale argument tells how the text itself is coded, and the Encoding argument
 * which coding quoted text is converted into. The tests go from accepted values through blanks and
 * size limits to faults, and pin the exact message where its wording matters.
 */
#include "patch/rules_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A fixed locale, so that the results do not depend on the environment the tests run in.
UserLocale utf8_locale() {
  UserLocale locale;
  locale.name = "C.UTF-8";
  locale.codeset = "UTF-8";
  locale.text = LocaleText::utf8;
  return locale;
}

using Bytes = std::vector<uint8_t>;

TEST(RulesFile, Values) {
  std::vector<RuleLine> rules;
  std::string error;
  ASSERT_TRUE(
      parse_rules("# c\n\n\"Hello\" 1 \"a\"\n  e8:??:4?:85 5 90?? expect=74?5 max=1\r\n"
                  "\"\\\"q\\\\\\x00Ж\" 0 ??41\n",
                  "r.txt", utf8_locale(), {}, rules, error))
      << error;
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].line, 3u);
  EXPECT_EQ(rules[0].pattern.bytes, Bytes({'H', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(rules[0].pattern.mask, Bytes(5, 0xFF));
  EXPECT_EQ(rules[0].offset, 1);
  EXPECT_EQ(rules[0].write.bytes, Bytes({'a'}));
  EXPECT_TRUE(rules[0].expect.bytes.empty());
  // Without max= the field is -1, which no rule can ask for by mistake with 0, since max=0 is
  // refused.
  EXPECT_EQ(rules[0].max, -1);
  EXPECT_EQ(rules[1].line, 4u);
  // Nibbles written as ? are stored as zero bits with a zero mask: 4? becomes byte 0x40 with mask
  // 0xF0.
  EXPECT_EQ(rules[1].pattern.bytes, Bytes({0xE8, 0x00, 0x40, 0x85}));
  EXPECT_EQ(rules[1].pattern.mask, Bytes({0xFF, 0x00, 0xF0, 0xFF}));
  EXPECT_EQ(rules[1].write.bytes, Bytes({0x90, 0x00}));
  EXPECT_EQ(rules[1].write.mask, Bytes({0xFF, 0x00}));
  EXPECT_EQ(rules[1].expect.bytes, Bytes({0x74, 0x05}));
  EXPECT_EQ(rules[1].expect.mask, Bytes({0xFF, 0x0F}));
  EXPECT_EQ(rules[1].max, 1);
  // Escapes, a raw byte, and Cyrillic converted into code page 866.
  EXPECT_EQ(rules[2].pattern.bytes, Bytes({'"', 'q', '\\', 0x00, 0x86}));

  Encoding cp1251;
  ASSERT_TRUE(parse_encoding("CP1251", cp1251, error)) << error;
  // The vector still holds three rules from the parse above; index 0 must now be the new rule.
  ASSERT_TRUE(parse_rules("\"Ж\" 0 \"ж\"", "r.txt", utf8_locale(), cp1251, rules, error));
  EXPECT_EQ(rules[0].pattern.bytes, Bytes({0xC6}));
  EXPECT_EQ(rules[0].write.bytes, Bytes({0xE6}));
}

TEST(RulesFile, BlanksAndRawBytes) {
  std::vector<RuleLine> rules;
  std::string error;
  // Tabs separate fields; a line of blanks, or of a CR alone, is skipped.
  ASSERT_TRUE(parse_rules("\t# c\r\n \t\n\r\n41\t0\t\"\\xff\\x80Ж\"\tmax=2\r\n", "r.txt",
                          utf8_locale(), {}, rules, error))
      << error;
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].line, 4u);
  // \xHH is the byte as it is, not text read in the locale's coding.
  EXPECT_EQ(rules[0].write.bytes, Bytes({0xFF, 0x80, 0x86}));
  EXPECT_EQ(rules[0].max, 2);

  Encoding utf16;
  ASSERT_TRUE(parse_encoding("UTF-16LE", utf16, error)) << error;
  ASSERT_TRUE(parse_rules("\"a\\x00Ж\" 0 \"\\x41\"", "r.txt", utf8_locale(), utf16, rules, error))
      << error;
  // Only text is widened to UTF-16: 'a' gives 61 00 and Ж (U+0416) gives 16 04, while \x00 between
  // them stays a single byte, five in all.
  EXPECT_EQ(rules[0].pattern.bytes, Bytes({'a', 0x00, 0x00, 0x16, 0x04}));
  EXPECT_EQ(rules[0].write.bytes, Bytes({0x41}));
}

// A quoted text holds up to max_fragment_bytes bytes however its pieces of
// text and \xHH add up to them.
TEST(RulesFile, AQuotedTextOfAtMostTheLimit) {
  const std::string half(max_fragment_bytes / 2, 'a');
  // The second case adds up to 32768 + 1 + 32767 = 65536 bytes and passes. The last two are both
  // 65537 bytes but differ in wording: one piece of text is too long by itself, or pieces that
  // each fit exceed the limit together.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(max_fragment_bytes, 'a'), ""},
      {half + "\\x00" + half.substr(1), ""},
      {std::string(max_fragment_bytes + 1, 'a'), "r.txt:1: PATTERN text: longer than 65536 bytes"},
      {half + "\\x00" + half, "r.txt:1: PATTERN longer than 65536 bytes"},
  };
  for (const auto& [text, complaint] : cases) {
    SCOPED_TRACE(text.size());
    std::vector<RuleLine> rules;
    std::string error;
    const bool read =
        parse_rules("\"" + text + "\" 0 41\n", "r.txt", utf8_locale(), {}, rules, error);
    EXPECT_EQ(read, complaint.empty());
    EXPECT_EQ(error, complaint);
    if (read) {
      EXPECT_EQ(rules[0].pattern.bytes.size(), max_fragment_bytes);
    }
  }
  // The same for WRITE.
  std::vector<RuleLine> rules;
  std::string error;
  EXPECT_FALSE(parse_rules("41 0 \"" + half + "\\x00" + half + "\"", "r.txt", utf8_locale(), {},
                           rules, error));
  EXPECT_EQ(error, "r.txt:1: WRITE longer than 65536 bytes");
}

TEST(RulesFile, FaultsNameTheFileAndLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\"a\" 1", "r.txt:1: a rule is PATTERN OFFSET WRITE"},
      {"\n\"a 1 \"b\"", "r.txt:2: "},
      {"\"a\"x 1 \"b\"", "r.txt:1: a blank must follow a quoted text"},
      {"\"\" 1 \"b\"", "r.txt:1: PATTERN an empty text"},
      {"\"a\\q\" 1 \"b\"", "r.txt:1: PATTERN unknown escape"},
      {"\"a\\x4\" 1 \"b\"", "r.txt:1: PATTERN unknown escape"},
      {"\"a\\x4g\" 1 \"b\"", "r.txt:1: PATTERN unknown escape"},
      {"; a note", "r.txt:1: PATTERN "},
      {"4 1 \"b\"", "r.txt:1: PATTERN "},
      {"?? 1 \"b\"", "r.txt:1: PATTERN "},
      {"41 -1 \"b\"", "r.txt:1: OFFSET "},
      {"41 1 4?", "r.txt:1: WRITE "},
      {"41 1 4142 expect=41", "r.txt:1: expect= "},
      {"41 1 41 max=0", "r.txt:1: max= "},
      {"41 1 41 max=1 max=2", "r.txt:1: unexpected 'max=2'"},
      {"41 1 41 expect=41 expect=4?", "r.txt:1: unexpected 'expect=4?'"},
      {"41 1 41 extra", "r.txt:1: unexpected 'extra'"},
      {"\"€\" 1 41", "r.txt:1: PATTERN "},
      {"# only a comment\n", "r.txt: no rule in the file"},
  };
  for (const auto& [text, start] : cases) {
    SCOPED_TRACE(text);
    std::vector<RuleLine> rules;
    std::string error;
    EXPECT_FALSE(parse_rules(text, "r.txt", utf8_locale(), {}, rules, error));
    // rfind from position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(error.rfind(start, 0), 0u) << error;
  }
}

TEST(RulesFile, AtMostTheLimitOfRules) {
  std::string text;
  // The <= makes one rule more than the limit.
  for (size_t at = 0; at <= max_rules; ++at)
    text += "41 0 42\n";
  std::vector<RuleLine> rules;
  std::string error;
  EXPECT_FALSE(parse_rules(text, "r.txt", utf8_locale(), {}, rules, error));
  EXPECT_EQ(error, "r.txt:100001: more than 100000 rules");
  // Each rule line is 8 bytes with its newline, so this drops exactly the last rule.
  text.resize(text.size() - 8);
  EXPECT_TRUE(parse_rules(text, "r.txt", utf8_locale(), {}, rules, error)) << error;
  EXPECT_EQ(rules.size(), max_rules);
  // Skipped lines are no rules: they count for the line named alone.
  text = "# rules\n\n" + text;
  EXPECT_TRUE(parse_rules(text, "r.txt", utf8_locale(), {}, rules, error)) << error;
  EXPECT_EQ(rules.size(), max_rules);
  text += "41 0 42\n";
  EXPECT_FALSE(parse_rules(text, "r.txt", utf8_locale(), {}, rules, error));
  EXPECT_EQ(error, "r.txt:100003: more than 100000 rules");
}

}  // namespace
