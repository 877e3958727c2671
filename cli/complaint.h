// Pieces of the complaints about option values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// "'TEXT'".
std::string quoted_text(std::string_view text);

// `value` in decimal digits.
std::string decimal_text(uint64_t value);

// "U+20AC" for `ch`: at least four upper-case hex digits.
std::string code_point_text(char32_t ch);

// "OPTION: longer than 65536 bytes".
std::string too_long_text(std::string_view option);
