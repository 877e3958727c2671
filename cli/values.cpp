#include "cli/values.h"

#include <array>
#include <charconv>
#include <limits>
#include <span>

namespace {

bool is_separator(char ch) {
  return ch == ' ' || ch == ':';
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char ch : text) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

// "'TEXT'" for a complaint.
std::string quoted(std::string_view text) {
  std::string result = "'";
  result += text;
  result += '\'';
  return result;
}

std::string decimal(uint64_t value) {
  std::array<char, 24> digits{};
  char* const end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  return {digits.data(), end};
}

// "U+20AC" for `ch`.
std::string code_point(char32_t ch) {
  std::array<char, 8> digits{};
  const char* const end =
      std::to_chars(digits.data(), digits.data() + digits.size(), uint32_t{ch}, 16).ptr;
  std::string text = "U+";
  for (size_t pad = static_cast<size_t>(end - digits.data()); pad < 4; ++pad)
    text += '0';
  for (const char* at = digits.data(); at != end; ++at)
    text += static_cast<char>(*at >= 'a' ? *at - 'a' + 'A' : *at);
  return text;
}

std::string too_long(std::string_view option) {
  return std::string(option) + ": longer than " + decimal(max_fragment_bytes) + " bytes";
}

}  // namespace

bool parse_offset(std::string_view text, int64_t& offset, std::string& error) {
  int64_t value = 0;
  const char* const end = text.data() + text.size();
  if (all_digits(text)) {
    const auto [stop, code] = std::from_chars(text.data(), end, value);
    if (code == std::errc{} && stop == end) {
      offset = value;
      return true;
    }
  }
  error = "--offset: " + quoted(text) + " is not a decimal number from 0 to " +
          decimal(std::numeric_limits<int64_t>::max());
  return false;
}

bool parse_code(std::string_view text, uint8_t& code, std::string& error) {
  unsigned value = 256;
  const char* const end = text.data() + text.size();
  if (text.size() >= 3 && text.size() <= 4 && text[0] == '0' &&
      (text[1] == 'x' || text[1] == 'X')) {
    value = 0;
    for (const char ch : text.substr(2)) {
      const int digit = hex_digit(ch);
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
  error = "--code: " + quoted(text) + " is not a code from 0 to 255 (or 0x00 to 0xFF)";
  return false;
}

bool parse_hex(std::string_view text, std::vector<uint8_t>& bytes, std::string& error) {
  bytes.clear();
  size_t index = 0;
  const auto complain = [&](std::string_view why) {
    error =
        "--hex: " + quoted(text) + ": " + std::string(why) + " at character " + decimal(index + 1);
    return false;
  };
  while (index < text.size()) {
    if (is_separator(text[index])) {
      if (bytes.empty() || index + 1 == text.size()) {
        return complain("a space or colon must stand between two bytes");
      }
      ++index;
      continue;
    }
    const int high = hex_digit(text[index]);
    if (high < 0) return complain("not a hex digit, a space or a colon");
    ++index;
    if (index == text.size() || is_separator(text[index])) {
      --index;  // the lone digit's place
      return complain("a byte needs two hex digits");
    }
    const int low = hex_digit(text[index]);
    if (low < 0) return complain("not a hex digit, a space or a colon");
    ++index;
    if (bytes.size() == max_fragment_bytes) {
      error = too_long("--hex");
      return false;
    }
    bytes.push_back(static_cast<uint8_t>(high * 16 + low));
  }
  if (bytes.empty()) {
    error = "--hex: no bytes given";
    return false;
  }
  return true;
}

bool fragment_from_text(std::string_view text, LocaleCoding coding, std::vector<uint8_t>& bytes,
                        std::string& error) {
  const std::span<const uint8_t> input(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (coding == LocaleCoding::utf8) {
    // Every character takes at least one byte of UTF-8, so the code-page-866
    // text is never longer.
    bytes.resize(input.size());
    const Cp866Text converted = cp866_from_utf8(input, bytes);
    if (!converted.ok) {
      const Utf8Char at = utf8_decode(input.subspan(converted.at));
      if (converted.missing != 0) {
        error = "--fragment: character " + code_point(converted.missing) + " " +
                quoted(text.substr(converted.at, at.length)) + " is not in code page 866";
      } else {
        error = "--fragment: invalid UTF-8 at byte " + decimal(converted.at + 1);
      }
      return false;
    }
    bytes.resize(converted.length);
  } else {
    bytes.assign(input.begin(), input.end());
  }
  if (bytes.empty()) {
    error = "--fragment: the fragment is empty";
    return false;
  }
  if (bytes.size() > max_fragment_bytes) {
    error = too_long("--fragment");
    return false;
  }
  return true;
}
