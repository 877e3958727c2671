// What differs between the two patchers: their names, operands, pattern
// builders and help. The form's mode, the option mode and the skeleton all
// take one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

struct PatcherKind {
  std::string_view name;           // "patchb", "patchw": messages start with it
  size_t operands = 1;             // FILE, or FILE FILLER
  std::string_view count_message;  // printed when the form's mode lacks operands
  // Builds the pattern searched for from `fragment` and the filler (the
  // second operand as the form reads it; 0 when there is none) into `out`,
  // which holds pattern_room(fragment.size()) bytes. Returns its length.
  size_t (*build)(std::span<const uint8_t> fragment, uint8_t filler, std::span<uint8_t> out);
  // The room `build` needs for a fragment of `length` bytes.
  size_t (*pattern_room)(size_t length);
  std::string_view usage;  // the --help text
};
