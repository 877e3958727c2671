// Text from the command line as the bytes of an encoding. The user's locale
// says what the text is; iconv(3) makes the bytes, except for code page 866,
// the default, which goes through the console's own table of glyphs (its
// pictures for 01h-1Fh included), as it always has.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What kind of text a locale's coding is: UTF-8 and code page 866, which the
// programs read themselves; ASCII (the C and POSIX locales); any other coding,
// read through iconv.
enum class LocaleText : uint8_t { utf8, cp866, ascii, other };

// The locale the user's text is in.
struct UserLocale {
  std::string name = "C";                  // as the environment names it ("ru_RU.KOI8-R")
  bool installed = true;                   // false: the C library refused it and kept "C"
  std::string codeset = "ANSI_X3.4-1968";  // the coding in force, nl_langinfo(CODESET)
  LocaleText text = LocaleText::ascii;
};

// The kind of text of the coding `codeset` names (case does not matter).
LocaleText locale_text_of(std::string_view codeset);

// The user's locale (LC_ALL, LC_CTYPE, LANG) as setlocale(LC_CTYPE, "") takes
// it, without changing the program's own locale. A locale that is not
// installed is what the C library makes of it: "C", whose coding is ASCII.
UserLocale user_locale();

// An encoding text is converted into.
struct Encoding {
  std::string name = "CP866";  // as the user gave it
  bool cp866 = true;           // code page 866, by the console's table
};

// --encoding=NAME: a name iconv_open knows as a target, in any case
// ("CP1251", "koi8-r", "UTF-16LE"). Code page 866 under any of its names
// (CP866, IBM866, 866, CSIBM866) is the default's own table. Refused: an empty
// name, a name iconv does not know, and iconv's suffixes ("//TRANSLIT",
// "//IGNORE"), which would hide a character the encoding lacks.
bool parse_encoding(std::string_view text, Encoding& encoding, std::string& error);

// Converts `text`, in the coding of `locale`, into `encoding`: 1 to
// max_fragment_bytes bytes in `bytes`. Text in the locale's coding that is
// code page 866 already, or ASCII, is taken byte for byte when the encoding
// is code page 866. Refused, with a complaint that starts with `option`: text
// invalid in the locale's coding (where, by byte), a character the encoding
// lacks (the character as typed, its code point and the encoding), an empty
// or too long result.
bool encode_text(std::string_view option, std::string_view text, const UserLocale& locale,
                 const Encoding& encoding, std::vector<uint8_t>& bytes, std::string& error);

// When the locale reads text as ASCII and `text` holds bytes of 80h or more
// that are valid UTF-8: one line that says so and names the locale and the
// way out ("warning: ..." without the program's name). Empty otherwise.
std::string ascii_locale_warning(std::string_view option, std::string_view text,
                                 const UserLocale& locale);
