// The patch form: three entries read with the input field, then the wait box.
#pragma once

#include <array>
#include <cstdint>

struct PatchRequest {
  std::array<uint8_t, 150> fragment{};    // 0-139 characters and NUL (field size 140)
  std::array<uint8_t, 16> offset_text{};  // 0-4 characters and NUL (field size 5)
  std::array<uint8_t, 6> code_text{};     // 0-2 characters and NUL (field size 3)
  int32_t offset = 0;                     // set by patch_parse
  uint8_t code = 0;                       // set by patch_parse when accepted
};

// The cell where the form's messages start: below the form.
inline constexpr uint8_t patch_message_col = 10;
inline constexpr uint8_t patch_message_row = 17;

enum class ParseResult : uint8_t { accepted, refused };

// Clears the screen, draws the form, reads the fragment, the offset text and
// the code text in this order (each prompt drawn when its turn comes), then
// draws the wait box over the second prompt.
void patch_dialog(PatchRequest& request);

// Converts the offset and the code. A negative offset is refused with
// "Parameter 2 must be >0.\n" at column 10, row 17; so is an empty fragment,
// after that test, with "Parameter 1 must not be empty.\n". The caller ends
// the run with status 2 on a refusal.
ParseResult patch_parse(PatchRequest& request);
