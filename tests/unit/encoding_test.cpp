// Text from the command line into the bytes of an encoding: the user's
// locale, the encodings iconv knows, the console's own code page 866, and the
// warning for UTF-8 typed in an ASCII locale.
#include "cli/encoding.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "cli/values.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes from_hex(std::string_view hex) {
  Bytes bytes;
  std::string error;
  EXPECT_TRUE(parse_hex(hex, bytes, error)) << error;
  return bytes;
}

std::string as_text(const Bytes& bytes) {
  return {bytes.begin(), bytes.end()};
}

UserLocale locale_in(const std::string& codeset) {
  UserLocale locale;
  locale.name = "xx_XX." + codeset;
  locale.codeset = codeset;
  locale.text = locale_text_of(codeset);
  return locale;
}

Encoding encoding_named(const std::string& name) {
  Encoding encoding;
  std::string error;
  EXPECT_TRUE(parse_encoding(name, encoding, error)) << error;
  return encoding;
}

// One text, Cyrillic and Latin, in each coding as `iconv -f UTF-8 -t CODING`
// writes "Привет, World! Ёё".
struct Written {
  std::string coding;
  std::string hex;
  bool locale = true;  // a locale may have it: one byte for each ASCII character
};
const std::vector<Written> hello = {
    {"UTF-8", "d09fd180d0b8d0b2d0b5d1822c20576f726c642120d081d191"},
    {"CP866", "8fe0a8a2a5e22c20576f726c642120f0f1"},
    {"CP1251", "cff0e8e2e5f22c20576f726c642120a8b8"},
    {"KOI8-R", "f0d2c9d7c5d42c20576f726c642120b3a3"},
    {"CP1125", "8fe0a8a2a5e22c20576f726c642120f0f1"},
    {"ISO-8859-5", "bfe0d8d2d5e22c20576f726c642120a1f1"},
    {"EUC-JP", "a7b1a7e2a7daa7d3a7d6a7e42c20576f726c642120a7a7a7d7"},
    {"UTF-16LE", "1f04400438043204350442042c00200057006f0072006c0064002100200001045104", false},
    {"UTF-16BE", "041f04400438043204350442002c00200057006f0072006c00640021002004010451", false},
    {"UTF-16", "fffe1f04400438043204350442042c00200057006f0072006c0064002100200001045104", false},
    // stateful: the text ends with the shift back to ASCII
    {"ISO-2022-JP", "1b244227312762275a2753275627641b28422c20576f726c6421201b2442272727571b2842",
     false},
    {"UTF-7", "2b4242384551415134424449454e5152432c20576f726c642b414345202b4241454555512d", false},
};

TEST(EncodeText, EveryLocaleCodingIntoEveryEncodingAsIconvWritesIt) {
  for (const Written& locale : hello) {
    if (!locale.locale) continue;
    for (const Written& target : hello) {
      SCOPED_TRACE(locale.coding + " into " + target.coding);
      Bytes bytes;
      std::string error;
      ASSERT_TRUE(encode_text("--fragment", as_text(from_hex(locale.hex)), locale_in(locale.coding),
                              encoding_named(target.coding), bytes, error))
          << error;
      EXPECT_EQ(bytes, from_hex(target.hex));
    }
  }
}

TEST(EncodeText, LatinTextOfAnIsoLocale) {
  // "Grüße" as ISO-8859-1 writes it, and as iconv writes it in three others.
  const std::string typed =
      "Gr\xfc\xdf"
      "e";
  const UserLocale latin1 = locale_in("ISO-8859-1");
  for (const auto& [name, hex] :
       std::vector<std::pair<std::string, std::string>>{{"UTF-8", "4772c3bcc39f65"},
                                                        {"CP1252", "4772fcdf65"},
                                                        {"UTF-16BE", "0047007200fc00df0065"}}) {
    Bytes bytes;
    std::string error;
    ASSERT_TRUE(encode_text("--fragment", typed, latin1, encoding_named(name), bytes, error))
        << error;
    EXPECT_EQ(bytes, from_hex(hex)) << name;
  }
}

TEST(EncodeText, CodePage866IsTheConsolesOwnTable) {
  // Under any of its names the encoding is the glyph table, pictures
  // included, which iconv's CP866 does not have; from a locale of code page
  // 866 or ASCII the bytes are taken as they are.
  for (const std::string name : {"CP866", "ibm866", "866", "csIBM866"}) {
    Bytes bytes;
    std::string error;
    ASSERT_TRUE(
        encode_text("--fragment", "☺Ж", locale_in("UTF-8"), encoding_named(name), bytes, error))
        << name << ": " << error;
    EXPECT_EQ(bytes, (Bytes{0x01, 0x86})) << name;
  }
  for (const std::string codeset : {"IBM866", "ANSI_X3.4-1968"}) {
    Bytes bytes;
    std::string error;
    ASSERT_TRUE(
        encode_text("--fragment", "\x01\x86\xff", locale_in(codeset), Encoding{}, bytes, error));
    EXPECT_EQ(bytes, (Bytes{0x01, 0x86, 0xFF})) << codeset;
  }
  // Typed control characters and DEL are those bytes, not pictures the table
  // lacks, whether the text is read by the programs or through iconv.
  for (const std::string codeset : {"UTF-8", "KOI8-R"}) {
    Bytes bytes;
    std::string error;
    ASSERT_TRUE(
        encode_text("--fragment", "a\tb\r\n\x1b\x7f", locale_in(codeset), Encoding{}, bytes, error))
        << codeset << ": " << error;
    EXPECT_EQ(bytes, (Bytes{'a', 0x09, 'b', 0x0D, 0x0A, 0x1B, 0x7F})) << codeset;
  }
}

TEST(EncodeText, RefusalsNameTheCharacterAsTypedAndTheEncoding) {
  struct Case {
    std::string option;
    std::string text;
    std::string codeset;   // the locale's
    std::string encoding;  // empty: the default
    std::string error;
  };
  const std::vector<Case> cases = {
      {"--fragment", "aЇb", "UTF-8", "koi8-r", "--fragment: character U+0407 'Ї' is not in koi8-r"},
      {"--write-text", "x😀", "UTF-8", "CP1251",
       "--write-text: character U+1F600 '😀' is not in CP1251"},
      // as typed: the locale's own bytes
      {"--fragment", "Gr\xfc", "ISO-8859-1", "",
       "--fragment: character U+00FC '\xfc' is not in code page 866"},
      {"--fragment", "\xc6\xfc", "EUC-JP", "KOI8-R",
       "--fragment: character U+65E5 '\xc6\xfc' is not in KOI8-R"},
      // invalid text, by byte
      {"--fragment", "ab\xff", "UTF-8", "CP1251", "--fragment: invalid UTF-8 at byte 3"},
      {"--fragment", "a\xa7", "EUC-JP", "", "--fragment: invalid EUC-JP at byte 2"},
      {"--fragment", "x\xd0\x9f", "ANSI_X3.4-1968", "UTF-16LE",
       "--fragment: invalid ANSI_X3.4-1968 at byte 2"},
      // the first fault in the text is the one named
      {"--fragment", "€\xff", "UTF-8", "",
       "--fragment: character U+20AC '€' is not in code page 866"},
      {"--fragment", "\xff€", "UTF-8", "KOI8-R", "--fragment: invalid UTF-8 at byte 1"},
      {"--fragment", "", "UTF-8", "UTF-16", "--fragment: the fragment is empty"},
      {"--write-text", "", "KOI8-R", "", "--write-text: the text is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " in " + c.codeset);
    const Encoding encoding = c.encoding.empty() ? Encoding{} : encoding_named(c.encoding);
    Bytes bytes;
    std::string error;
    EXPECT_FALSE(encode_text(c.option, c.text, locale_in(c.codeset), encoding, bytes, error));
    EXPECT_EQ(error, c.error);
  }
  // The bytes of the encoding count against the longest fragment: 32,768
  // characters of UTF-16 fit, one more does not.
  const std::string text(max_fragment_bytes / 2, 'z');
  Bytes bytes;
  std::string error;
  EXPECT_TRUE(encode_text("--fragment", text, locale_in("UTF-8"), encoding_named("UTF-16LE"), bytes,
                          error));
  EXPECT_EQ(bytes.size(), max_fragment_bytes);
  EXPECT_FALSE(encode_text("--fragment", text + "z", locale_in("UTF-8"), encoding_named("UTF-16LE"),
                           bytes, error));
  EXPECT_EQ(error, "--fragment: longer than 65536 bytes");
}

TEST(ParseEncoding, NamesIconvKnowsWithoutSuffixes) {
  struct Case {
    std::string text;
    bool cp866;         // when taken
    std::string error;  // when refused
  };
  const std::vector<Case> cases = {
      {"CP1251", false, ""},
      {"koi8-r", false, ""},
      {"UTF-16LE", false, ""},
      {"CP1125", false, ""},
      {"CP866", true, ""},
      {"Ibm866", true, ""},
      {"866", true, ""},
      {"", false, "--encoding: no encoding given"},
      {"CP9999", false, "--encoding: 'CP9999' is not an encoding iconv knows (see iconv -l)"},
      {"CP1251//TRANSLIT", false,
       "--encoding: 'CP1251//TRANSLIT': no suffixes such as //TRANSLIT: a character the encoding "
       "lacks is an error"},
      {"KOI8-R//", false,
       "--encoding: 'KOI8-R//': no suffixes such as //TRANSLIT: a character the encoding lacks is "
       "an error"},
  };
  for (const Case& c : cases) {
    Encoding encoding;
    encoding.name = "unchanged";
    std::string error;
    EXPECT_EQ(parse_encoding(c.text, encoding, error), c.error.empty()) << c.text;
    if (c.error.empty()) {
      EXPECT_EQ(encoding.name, c.text);
      EXPECT_EQ(encoding.cp866, c.cp866) << c.text;
    } else {
      EXPECT_EQ(error, c.error);
      EXPECT_EQ(encoding.name, "unchanged");
    }
  }
}

TEST(AsciiLocaleWarning, OnlyForUtf8BeyondAsciiInAnAsciiLocale) {
  UserLocale plain = locale_in("ANSI_X3.4-1968");
  plain.name = "C";
  UserLocale missing = plain;
  missing.name = "ru_RU.UTF-8";
  missing.installed = false;
  const std::string way_out = "; run with LC_ALL=C.UTF-8 to have it read as UTF-8";
  struct Case {
    std::string text;
    const UserLocale* locale;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"Привет", &plain,
       "warning: --fragment reads as UTF-8, but the locale 'C' reads text as ASCII" + way_out},
      {"x€", &missing,
       "warning: --fragment reads as UTF-8, but the locale 'ru_RU.UTF-8' is not installed and "
       "text is read as ASCII" +
           way_out},
      {"plain", &plain, ""},         // nothing beyond ASCII
      {"\xd0\x9f\xff", &plain, ""},  // not UTF-8 as a whole
      {"\x8f\xe0", &plain, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ascii_locale_warning("--fragment", c.text, *c.locale), c.warning) << c.text;
  for (const std::string codeset : {"UTF-8", "KOI8-R", "IBM866"})
    EXPECT_EQ(ascii_locale_warning("--fragment", "Привет", locale_in(codeset)), "") << codeset;
}

// Sets an environment variable for one test, and puts it back.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(UserLocale, AsTheCLibraryTakesItAndTheProgramsOwnStays) {
  struct Case {
    const char* lc_all;
    const char* lc_ctype;
    const char* lang;
    std::string name;
    bool installed;
    std::string codeset;
    LocaleText text;
  };
  const std::vector<Case> cases = {
      {"C.UTF-8", nullptr, nullptr, "C.UTF-8", true, "UTF-8", LocaleText::utf8},
      {"C", nullptr, "C.UTF-8", "C", true, "ANSI_X3.4-1968", LocaleText::ascii},
      {"", nullptr, "POSIX", "POSIX", true, "ANSI_X3.4-1968", LocaleText::ascii},
      {nullptr, nullptr, nullptr, "C", true, "ANSI_X3.4-1968", LocaleText::ascii},
      // LC_CTYPE before LANG, as the C library takes them
      {nullptr, "C", "C.UTF-8", "C", true, "ANSI_X3.4-1968", LocaleText::ascii},
      {"", "C.UTF-8", "C", "C.UTF-8", true, "UTF-8", LocaleText::utf8},
      // not installed: the C library keeps "C", whose coding is ASCII
      {"xx_XX.UTF-8", nullptr, nullptr, "xx_XX.UTF-8", false, "ANSI_X3.4-1968", LocaleText::ascii},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedVariable lc_all("LC_ALL", c.lc_all);
    const ScopedVariable lc_ctype("LC_CTYPE", c.lc_ctype);
    const ScopedVariable lang("LANG", c.lang);
    const UserLocale locale = user_locale();
    EXPECT_EQ(locale.name, c.name);
    EXPECT_EQ(locale.installed, c.installed);
    EXPECT_EQ(locale.codeset, c.codeset);
    EXPECT_EQ(locale.text, c.text);
    EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C");
  }
}

TEST(UserLocale, CodingsByName) {
  struct Case {
    std::string codeset;
    LocaleText text;
  };
  for (const Case& c : std::vector<Case>{{"UTF-8", LocaleText::utf8},
                                         {"utf8", LocaleText::utf8},
                                         {"IBM866", LocaleText::cp866},
                                         {"CP866", LocaleText::cp866},
                                         {"ANSI_X3.4-1968", LocaleText::ascii},
                                         {"KOI8-R", LocaleText::other},
                                         {"ISO-8859-1", LocaleText::other},
                                         {"UTF-8X", LocaleText::other}})
    EXPECT_EQ(locale_text_of(c.codeset), c.text) << c.codeset;
}

}  // namespace
