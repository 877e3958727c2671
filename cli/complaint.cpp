/*
 * Builds the short strings, such as quoted text, numbers and code points, that callers join into a
 * complaint about an option value.
 */
#include "cli/complaint.h"

#include <array>
#include <charconv>

#include "cli/values.h"

std::string quoted_text(std::string_view text) {
  std::string result = "'";
  result += text;
  result += '\'';
  return result;
}

std::string decimal_text(uint64_t value) {
  // Room for the 20 digits of the largest uint64_t, so to_chars cannot fail here and its error
  // goes unchecked.
  std::array<char, 24> digits{};
  char* const end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  return {digits.data(), end};
}

std::string code_point_text(char32_t ch) {
  std::array<char, 8> digits{};
  const char* const end =
      std::to_chars(digits.data(), digits.data() + digits.size(), uint32_t{ch}, 16).ptr;
  std::string text = "U+";
  // Pads on the left: 41 becomes U+0041, while 1F600 stays as it is.
  for (size_t pad = static_cast<size_t>(end - digits.data()); pad < 4; ++pad)
    text += '0';
  for (const char* at = digits.data(); at != end; ++at)
    text += static_cast<char>(*at >= 'a' ? *at - 'a' + 'A' : *at);
  return text;
}

std::string too_long_text(std::string_view option) {
  return std::string(option) + ": longer than " + decimal_text(max_fragment_bytes) + " bytes";
}
