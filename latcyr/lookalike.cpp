#include "latcyr/lookalike.h"

#include <cstddef>
#include <utility>

namespace {

// The 25 Latin letters and the code-page-866 Cyrillic letters of the same shape.
// The small b, m and y go by shape, not by sound: в (A2h), т (E2h) and ц (E6h).
constexpr std::array<std::pair<uint8_t, uint8_t>, 25> lookalike_pairs = {{
    {'A', 0x80}, {'B', 0x82}, {'C', 0x91}, {'E', 0x85}, {'H', 0x8D}, {'K', 0x8A}, {'M', 0x8C},
    {'O', 0x8E}, {'P', 0x90}, {'T', 0x92}, {'X', 0x95}, {'Y', 0x93}, {'a', 0xA0}, {'b', 0xA2},
    {'c', 0xE1}, {'e', 0xA5}, {'g', 0xA4}, {'k', 0xAA}, {'m', 0xE2}, {'n', 0xAF}, {'o', 0xAE},
    {'p', 0xE0}, {'u', 0xA8}, {'x', 0xE5}, {'y', 0xE6},
}};

// Identity for every byte, then the 25 overrides.
constexpr std::array<uint8_t, 256> build_lookalike_table() {
  std::array<uint8_t, 256> table{};
  for (size_t i = 0; i < table.size(); ++i)
    table[i] = static_cast<uint8_t>(i);
  for (const auto& [latin, cyrillic] : lookalike_pairs)
    table[latin] = cyrillic;
  return table;
}

constexpr std::array<uint8_t, 256> table_value = build_lookalike_table();

// Every override lands at 80h or above, so a second pass changes nothing the
// first one produced.
constexpr bool overrides_are_high() {
  for (const auto& pair : lookalike_pairs)
    if (pair.second < 0x80) return false;
  return true;
}

static_assert(overrides_are_high());
static_assert(table_value['b'] == 0xA2 && table_value['m'] == 0xE2 && table_value['y'] == 0xE6);
static_assert(table_value['B'] == 0x82 && table_value['M'] == 0x8C && table_value['Y'] == 0x93);
static_assert(table_value['z'] == 'z' && table_value['Z'] == 'Z');
static_assert(table_value[0x00] == 0x00 && table_value[0x1A] == 0x1A && table_value[0xFF] == 0xFF);

}  // namespace

const std::array<uint8_t, 256> lookalike_table = table_value;

void lookalike_convert(std::span<uint8_t> bytes) {
  for (uint8_t& byte : bytes)
    byte = lookalike_table[byte];
}
