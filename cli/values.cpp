/*
 * Turns option values into numbers, bytes and masks, or into a complaint that names the option.
 * The hex options share read_hex and differ in the HexMasks they pass and in whether a value with
 * nothing fixed is refused; text goes through encode_text, and most numbers through read_decimal.
 * Parsers return false with `error` set. A MaskedBytes output may be left partly filled by a
 * failure, whereas numbers and ranges are then left untouched.
 */
#include "cli/values.h"

#include <charconv>
#include <limits>
#include <utility>

#include "cli/complaint.h"

namespace {

bool is_separator(char ch) {
  return ch == ' ' || ch == ':';
}

// Letting only digits through also keeps out the minus sign, which from_chars would take for a
// signed type.
bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char ch : text) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

// What a hex value may leave open.
enum class HexMasks : uint8_t {
  none,     // every byte fixed
  whole,    // "??" keeps a byte
  nibbles,  // "??", "4?" and "?A"
};

// One character of a byte: its value, and whether it is fixed.
struct Nibble {
  bool valid = false;
  bool fixed = false;
  uint8_t value = 0;
};

// An open nibble has the value 0, so the bits a mask leaves open are zero in the byte too.
Nibble nibble_of(char ch, HexMasks masks) {
  if (ch == '?' && masks != HexMasks::none) return {true, false, 0};
  const int digit = hex_digit(ch);
  if (digit < 0) return {};
  return {true, true, static_cast<uint8_t>(digit)};
}

// Bytes of two characters each for `option`, any number of spaces or colons
// between two bytes, with the masks `masks` allows. 1 to max_fragment_bytes
// bytes; what a mask must fix is the caller's to check.
bool read_hex(std::string_view option, std::string_view text, HexMasks masks, MaskedBytes& out,
              std::string& error) {
  out.bytes.clear();
  out.mask.clear();
  size_t index = 0;
  // Reads `index` at the moment of the call and counts from 1, so `index` must stand on the
  // character to blame; that is why some callers step it back first.
  const auto complain = [&](std::string_view why) {
    error = std::string(option) + ": " + quoted_text(text) + ": " + std::string(why) +
            " at character " + decimal_text(index + 1);
    return false;
  };
  const std::string_view not_hex = masks == HexMasks::none
                                       ? "not a hex digit, a space or a colon"
                                       : "not a hex digit, '?', a space or a colon";
  const std::string_view lone = masks == HexMasks::none    ? "a byte needs two hex digits"
                                : masks == HexMasks::whole ? "a byte needs two hex digits, or ??"
                                                           : "a byte needs two hex digits or '?'s";
  while (index < text.size()) {
    if (is_separator(text[index])) {
      // Refuses a separator before the first byte or at the very end. In "41 " it is character 3
      // that is named; runs between two bytes pass.
      if (out.bytes.empty() || index + 1 == text.size()) {
        return complain("a space or colon must stand between two bytes");
      }
      ++index;
      continue;
    }
    const Nibble high = nibble_of(text[index], masks);
    if (!high.valid) return complain(not_hex);
    ++index;
    // In "4 1" the first digit has no partner: `index` is already on the space and goes back, so
    // character 1 is reported.
    if (index == text.size() || is_separator(text[index])) {
      --index;  // the lone digit's place
      return complain(lone);
    }
    const Nibble low = nibble_of(text[index], masks);
    if (!low.valid) return complain(not_hex);
    // "4?" has two valid nibbles, so only this test refuses it where bytes must be kept or written
    // whole.
    if (masks == HexMasks::whole && high.fixed != low.fixed) {
      --index;  // the byte's place
      return complain("a byte is written whole: two hex digits, or ?? to keep it");
    }
    ++index;
    // Tested before the byte is added, so the output never grows past the limit, however long the
    // text is.
    if (out.bytes.size() == max_fragment_bytes) {
      error = too_long_text(option);
      return false;
    }
    out.bytes.push_back(static_cast<uint8_t>(high.value << 4 | low.value));
    out.mask.push_back(static_cast<uint8_t>((high.fixed ? 0xF0 : 0) | (low.fixed ? 0x0F : 0)));
  }
  // Only an empty text gets here without bytes; one made of separators was refused in the loop.
  if (out.bytes.empty()) {
    error = std::string(option) + ": no bytes given";
    return false;
  }
  return true;
}

bool any_fixed(const MaskedBytes& value) {
  for (const uint8_t mask : value.mask)
    if (mask != 0) return true;
  return false;
}

// Decimal digits only, from `least` to 2^63 - 1.
bool read_decimal(std::string_view text, int64_t least, int64_t& number) {
  if (!all_digits(text)) return false;
  int64_t value = 0;
  const char* const end = text.data() + text.size();
  const auto [stop, code] = std::from_chars(text.data(), end, value);
  // from_chars reports a number past 2^63 - 1 as out of range instead of wrapping it, and `number`
  // keeps its old value.
  if (code != std::errc{} || stop != end || value < least) return false;
  number = value;
  return true;
}

}  // namespace

bool parse_offset(std::string_view text, int64_t& offset, std::string& error) {
  if (read_decimal(text, 0, offset)) return true;
  error = "--offset: " + quoted_text(text) + " is not a decimal number from 0 to " +
          decimal_text(std::numeric_limits<int64_t>::max());
  return false;
}

bool parse_code(std::string_view text, uint8_t& code, std::string& error) {
  // 256 is the mark of "no valid code": each failed path leaves it or sets it, and the one range
  // test below then refuses it.
  unsigned value = 256;
  const char* const end = text.data() + text.size();
  // "0x" needs one or two digits after it. Other lengths, such as "0x" or "0x041", fall to the
  // decimal branch, where the 'x' fails them.
  if (text.size() >= 3 && text.size() <= 4 && text[0] == '0' &&
      (text[1] == 'x' || text[1] == 'X')) {
    value = 0;
    for (const char ch : text.substr(2)) {
      const int digit = hex_digit(ch);
      // "0x1B" runs 0, 1, then 1 * 16 + 11 = 27.
      value = digit < 0 ? 256 : value * 16 + static_cast<unsigned>(digit);
      if (digit < 0) break;
    }
  } else if (all_digits(text)) {
    const auto [stop, failure] = std::from_chars(text.data(), end, value);
    if (failure != std::errc{} || stop != end) value = 256;
  }
  if (value <= 255) {
    code = static_cast<uint8_t>(value);
    return true;
  }
  error = "--code: " + quoted_text(text) + " is not a code from 0 to 255 (or 0x00 to 0xFF)";
  return false;
}

bool parse_hex(std::string_view text, std::vector<uint8_t>& bytes, std::string& error) {
  // Reads into a local first, so `bytes` is replaced only on success.
  MaskedBytes read;
  if (!read_hex("--hex", text, HexMasks::none, read, error)) return false;
  bytes = std::move(read.bytes);
  return true;
}

bool fragment_from_text(std::string_view text, LocaleCoding coding, std::vector<uint8_t>& bytes,
                        std::string& error) {
  // Setting the kind of text is enough: for the default Encoding, code page 866, encode_text
  // decodes UTF-8 itself and copies the other two kinds byte for byte, so the codeset is not
  // consulted.
  UserLocale locale;
  locale.text = coding == LocaleCoding::utf8    ? LocaleText::utf8
                : coding == LocaleCoding::cp866 ? LocaleText::cp866
                                                : LocaleText::ascii;
  return encode_text("--fragment", text, locale, Encoding{}, bytes, error);
}

bool parse_hex_pattern(std::string_view text, MaskedBytes& pattern, std::string& error) {
  if (!read_hex("--hex", text, HexMasks::nibbles, pattern, error)) return false;
  if (any_fixed(pattern)) return true;
  error = "--hex: " + quoted_text(text) + ": a pattern needs at least one fixed hex digit";
  return false;
}

bool parse_write(std::string_view text, MaskedBytes& write, std::string& error) {
  // With whole bytes only, each mask is 00h (keep) or FFh (write).
  if (!read_hex("--write", text, HexMasks::whole, write, error)) return false;
  if (any_fixed(write)) return true;
  error = "--write: " + quoted_text(text) + ": nothing written: every byte is ??";
  return false;
}

bool parse_write_text(std::string_view text, const UserLocale& locale, const Encoding& encoding,
                      MaskedBytes& write, std::string& error) {
  if (!encode_text("--write-text", text, locale, encoding, write.bytes, error)) return false;
  // Text has no way to leave a byte open, so every byte is fixed, and the mask must match the
  // encoded length, not that of the typed text.
  write.mask.assign(write.bytes.size(), 0xFF);
  return true;
}

bool parse_expect(std::string_view text, MaskedBytes& expect, std::string& error) {
  if (!read_hex("--expect", text, HexMasks::nibbles, expect, error)) return false;
  if (any_fixed(expect)) return true;
  error = "--expect: " + quoted_text(text) + ": nothing to check: every byte is ??";
  return false;
}

// An empty string means the lengths agree; otherwise it is the complaint itself.
std::string expect_fits_write(size_t expect_length, size_t write_length) {
  if (expect_length == write_length) return {};
  return "--expect: " + decimal_text(expect_length) + (expect_length == 1 ? " byte" : " bytes") +
         " for " + decimal_text(write_length) + (write_length == 1 ? " byte" : " bytes") +
         " written: it must be as long as the write";
}

// The first conflict found is the one reported, so with all three writes given it is --code and
// --write. Empty when the options go together.
std::string_view write_conflict(const WriteOptions& given) {
  if (given.code && given.write) return "--code and --write cannot be used together";
  if (given.code && given.write_text) return "--code and --write-text cannot be used together";
  if (given.write && given.write_text) return "--write and --write-text cannot be used together";
  if (given.expect && !given.code && !given.write && !given.write_text) {
    return "--expect needs --code, --write or --write-text";
  }
  return {};
}

bool parse_range(std::string_view text, ByteRange& range, std::string& error) {
  const size_t colon = text.find(':');
  ByteRange read;
  const auto side = [](std::string_view digits, int64_t& offset) {
    // An empty side succeeds without touching its offset, so the default bound of ByteRange stays:
    // ":100" sets only `to`.
    return digits.empty() || read_decimal(digits, 0, offset);
  };
  // The colon test comes first because npos + 1 would wrap to 0 in the second substr. A second
  // colon lands in the TO side and fails there as a non-digit.
  if (colon == std::string_view::npos || !side(text.substr(0, colon), read.from) ||
      !side(text.substr(colon + 1), read.to)) {
    error = "--range: " + quoted_text(text) +
            " is not FROM:TO, two decimal byte offsets (either may be left out)";
    return false;
  }
  // Equal ends pass, so "5:5" is accepted. This also compares a given side with the default of one
  // left out.
  if (read.from > read.to) {
    error = "--range: " + quoted_text(text) + ": FROM is past TO";
    return false;
  }
  range = read;
  return true;
}

bool parse_max_count(std::string_view text, int64_t& count, std::string& error) {
  // The least value of 1 is what refuses a count of 0.
  if (read_decimal(text, 1, count)) return true;
  error = "--max-count: " + quoted_text(text) + " is not a count from 1 to " +
          decimal_text(std::numeric_limits<int64_t>::max());
  return false;
}
