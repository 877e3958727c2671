#include "cli/encoding.h"

#include <iconv.h>
#include <langinfo.h>
#include <strings.h>

#include <array>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <span>

#include "cli/complaint.h"
#include "cli/values.h"
#include "conkit/cp866.h"

namespace {

// The code points go to iconv, and come from it, in this form: four bytes
// each, no byte order mark.
constexpr const char* code_points = "UTF-32LE";

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool one_of(std::string_view name, std::span<const std::string_view> names) {
  for (const std::string_view known : names)
    if (same_name(name, known)) return true;
  return false;
}

// The names iconv gives code page 866 (`iconv -l`).
constexpr std::array<std::string_view, 4> cp866_names = {"CP866", "IBM866", "866", "CSIBM866"};
constexpr std::array<std::string_view, 2> utf8_names = {"UTF-8", "UTF8"};
constexpr std::array<std::string_view, 4> ascii_names = {"ANSI_X3.4-1968", "ASCII", "US-ASCII",
                                                         "646"};

// An iconv conversion, closed when it goes out of scope.
struct Conversion {
  iconv_t cd;
  Conversion(const char* to, const char* from) : cd(iconv_open(to, from)) {}
  ~Conversion() {
    // iconv_close fails only for a descriptor that is not open.
    if (is_open()) iconv_close(cd);
  }
  Conversion(const Conversion&) = delete;
  Conversion& operator=(const Conversion&) = delete;
  bool is_open() const { return cd != reinterpret_cast<iconv_t>(-1); }
};

constexpr size_t failed = static_cast<size_t>(-1);

// Where the converted bytes go: the console's code page 866, or iconv from
// code points into another encoding.
struct Output {
  iconv_t cd = nullptr;  // unused for code page 866
  std::vector<uint8_t>& bytes;
};

// Appends `ch` in the encoding. False when the encoding lacks it (or iconv
// could only put something else in its place).
bool put_char(Output& out, char32_t ch) {
  if (out.cd == nullptr) {
    const int16_t code = ch < 0x80 ? static_cast<int16_t>(ch) : cp866_from_char(ch);
    if (code < 0) return false;
    out.bytes.push_back(static_cast<uint8_t>(code));
    return true;
  }
  std::array<char, 4> in = {static_cast<char>(ch & 0xFF), static_cast<char>((ch >> 8) & 0xFF),
                            static_cast<char>((ch >> 16) & 0xFF),
                            static_cast<char>((ch >> 24) & 0xFF)};
  // Room for a byte order mark, a shift sequence and the longest character.
  std::array<char, 32> room{};
  char* in_at = in.data();
  size_t in_left = in.size();
  char* out_at = room.data();
  size_t out_left = room.size();
  if (iconv(out.cd, &in_at, &in_left, &out_at, &out_left) != 0) return false;
  out.bytes.insert(out.bytes.end(), room.data(), out_at);
  return true;
}

// Ends the output of a stateful encoding in its initial state. False when
// iconv refused.
bool finish(Output& out) {
  if (out.cd == nullptr) return true;
  std::array<char, 32> room{};
  char* out_at = room.data();
  size_t out_left = room.size();
  if (iconv(out.cd, nullptr, nullptr, &out_at, &out_left) == failed) return false;
  out.bytes.insert(out.bytes.end(), room.data(), out_at);
  return true;
}

// One character of the user's text: the bytes it took and the code points it
// stands for (usually one; none for a closing shift sequence).
struct Step {
  bool ok = false;
  size_t taken = 0;
  size_t count = 0;
  std::array<char32_t, 4> chars{};
};

// The character of `text` at `at`, read through `cd` (the locale's coding to
// code points). Not ok when the text is invalid at `at` or is cut short.
Step next_char(iconv_t cd, std::string_view text, size_t at) {
  Step step;
  // Room for one code point first, so that iconv stops after one character;
  // more for a character that stands for several.
  for (const size_t room_size : {size_t{4}, size_t{8}, size_t{16}}) {
    std::array<char, 16> room{};
    char* in_at = const_cast<char*>(text.data() + at);
    size_t in_left = text.size() - at;
    char* out_at = room.data();
    size_t out_left = room_size;
    const size_t done = iconv(cd, &in_at, &in_left, &out_at, &out_left);
    const size_t written = room_size - out_left;
    if (written == 0 && done == failed && errno == E2BIG) continue;
    if (written == 0 && done == failed) return step;  // EILSEQ or EINVAL: invalid here
    step.ok = true;
    step.taken = text.size() - at - in_left;
    step.count = written / 4;
    for (size_t index = 0; index < step.count; ++index) {
      const auto byte = [&](size_t n) {
        return static_cast<char32_t>(static_cast<uint8_t>(room[index * 4 + n]));
      };
      step.chars[index] = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
    }
    return step;
  }
  return step;
}

std::string missing_char(std::string_view option, char32_t ch, std::string_view typed,
                         const Encoding& encoding) {
  return std::string(option) + ": character " + code_point_text(ch) + " " + quoted_text(typed) +
         " is not in " + (encoding.cp866 ? std::string("code page 866") : encoding.name);
}

std::string invalid_text(std::string_view option, std::string_view coding, size_t at) {
  return std::string(option) + ": invalid " + std::string(coding) + " at byte " +
         decimal_text(at + 1);
}

// UTF-8 `text` into `out`, by the programs' own decoder.
bool convert_utf8(std::string_view option, std::string_view text, const Encoding& encoding,
                  Output& out, std::string& error) {
  const std::span<const uint8_t> input(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  size_t at = 0;
  while (at < input.size()) {
    const Utf8Char decoded = utf8_decode(input.subspan(at));
    if (decoded.status != Utf8Status::complete) {
      error = invalid_text(option, "UTF-8", at);
      return false;
    }
    if (!put_char(out, decoded.ch)) {
      error = missing_char(option, decoded.ch, text.substr(at, decoded.length), encoding);
      return false;
    }
    at += decoded.length;
  }
  return true;
}

// `text` in the locale's coding into `out`, through iconv.
bool convert_by_iconv(std::string_view option, std::string_view text, const UserLocale& locale,
                      const Encoding& encoding, Output& out, std::string& error) {
  const Conversion reader(code_points, locale.codeset.c_str());
  if (!reader.is_open()) {
    error = std::string(option) + ": cannot convert from the locale's coding " + locale.codeset +
            ": " + std::strerror(errno);
    return false;
  }
  size_t at = 0;
  while (at < text.size()) {
    const Step step = next_char(reader.cd, text, at);
    if (!step.ok || step.taken == 0) {
      error = invalid_text(option, locale.codeset, at);
      return false;
    }
    for (size_t index = 0; index < step.count; ++index) {
      if (!put_char(out, step.chars[index])) {
        error = missing_char(option, step.chars[index], text.substr(at, step.taken), encoding);
        return false;
      }
    }
    at += step.taken;
  }
  return true;
}

// `text` in the locale's coding into `out`.
bool convert(std::string_view option, std::string_view text, const UserLocale& locale,
             const Encoding& encoding, Output& out, std::string& error) {
  return locale.text == LocaleText::utf8
             ? convert_utf8(option, text, encoding, out, error)
             : convert_by_iconv(option, text, locale, encoding, out, error);
}

}  // namespace

LocaleText locale_text_of(std::string_view codeset) {
  if (one_of(codeset, utf8_names)) return LocaleText::utf8;
  if (one_of(codeset, cp866_names)) return LocaleText::cp866;
  if (one_of(codeset, ascii_names)) return LocaleText::ascii;
  return LocaleText::other;
}

UserLocale user_locale() {
  UserLocale locale;
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* const value = std::getenv(variable);
    if (value != nullptr && value[0] != '\0') {
      locale.name = value;
      break;
    }
  }
  // The program's own locale stays as it is (the text-to-number conversions
  // stay in the "C" locale): the user's is looked at and put back.
  const char* const current = std::setlocale(LC_CTYPE, nullptr);
  const std::string previous = current != nullptr ? current : "C";
  locale.installed = std::setlocale(LC_CTYPE, "") != nullptr;
  // Refused, the locale stays what it was; the C library's own is "C".
  if (!locale.installed) std::setlocale(LC_CTYPE, "C");
  const char* const codeset = nl_langinfo(CODESET);
  if (codeset != nullptr && codeset[0] != '\0') locale.codeset = codeset;
  std::setlocale(LC_CTYPE, previous.c_str());
  locale.text = locale_text_of(locale.codeset);
  return locale;
}

bool parse_encoding(std::string_view text, Encoding& encoding, std::string& error) {
  if (text.empty()) {
    error = "--encoding: no encoding given";
    return false;
  }
  if (text.find('/') != std::string_view::npos) {
    error = "--encoding: " + quoted_text(text) +
            ": no suffixes such as //TRANSLIT: a character the encoding lacks is an error";
    return false;
  }
  const std::string name(text);
  if (one_of(name, cp866_names)) {
    encoding = {name, true};
    return true;
  }
  const Conversion probe(name.c_str(), code_points);
  if (!probe.is_open()) {
    error = "--encoding: " + quoted_text(text) +
            (errno == EINVAL ? std::string(" is not an encoding iconv knows (see iconv -l)")
                             : std::string(": ") + std::strerror(errno));
    return false;
  }
  encoding = {name, false};
  return true;
}

bool encode_text(std::string_view option, std::string_view text, const UserLocale& locale,
                 const Encoding& encoding, std::vector<uint8_t>& bytes, std::string& error) {
  bytes.clear();
  if (encoding.cp866 && (locale.text == LocaleText::cp866 || locale.text == LocaleText::ascii)) {
    bytes.assign(text.begin(), text.end());
  } else if (encoding.cp866) {
    Output out{nullptr, bytes};
    // Every character takes at least one byte of the text: code page 866
    // needs no more room than that.
    bytes.reserve(text.size());
    if (!convert(option, text, locale, encoding, out, error)) return false;
  } else {
    const Conversion writer(encoding.name.c_str(), code_points);
    if (!writer.is_open()) {
      error = std::string(option) + ": cannot convert into " + encoding.name + ": " +
              std::strerror(errno);
      return false;
    }
    Output out{writer.cd, bytes};
    if (!convert(option, text, locale, encoding, out, error)) return false;
    if (!finish(out)) {
      error = std::string(option) + ": cannot end the text in " + encoding.name + ": " +
              std::strerror(errno);
      return false;
    }
  }
  if (bytes.empty()) {
    error = std::string(option) +
            (option == "--fragment" ? ": the fragment is empty" : ": the text is empty");
    return false;
  }
  if (bytes.size() > max_fragment_bytes) {
    error = too_long_text(option);
    return false;
  }
  return true;
}

std::string ascii_locale_warning(std::string_view option, std::string_view text,
                                 const UserLocale& locale) {
  if (locale.text != LocaleText::ascii) return {};
  const std::span<const uint8_t> input(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  bool beyond_ascii = false;
  for (size_t at = 0; at < input.size();) {
    const Utf8Char decoded = utf8_decode(input.subspan(at));
    if (decoded.status != Utf8Status::complete) return {};
    beyond_ascii = beyond_ascii || decoded.ch >= 0x80;
    at += decoded.length;
  }
  if (!beyond_ascii) return {};
  return "warning: " + std::string(option) + " reads as UTF-8, but the locale " +
         quoted_text(locale.name) +
         (locale.installed ? " reads text as ASCII"
                           : " is not installed and text is read as ASCII") +
         "; run with LC_ALL=C.UTF-8 to have it read as UTF-8";
}
