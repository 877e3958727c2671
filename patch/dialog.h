// The patch form: three entries read with the input field, then the wait box.
#pragma once

#include <array>
#include <cstdint>

// The sizes of the form's three fields: each holds one character fewer
// than its size, and a NUL.
inline constexpr int16_t fragment_field_size = 140;
inline constexpr int16_t offset_field_size = 5;
inline constexpr int16_t code_field_size = 3;

struct PatchRequest {
  std::array<uint8_t, fragment_field_size> fragment{};
  std::array<uint8_t, offset_field_size> offset_text{};
  std::array<uint8_t, code_field_size> code_text{};
  int32_t offset = 0;  // set by patch_parse
  uint8_t code = 0;    // set by patch_parse when accepted
};

// The smallest terminal the form is drawn on: its last row may be missing.
inline constexpr uint8_t form_min_columns = 80;
inline constexpr uint8_t form_min_rows = 24;

// How the dialog ended.
enum class DialogEnd : uint8_t {
  complete,      // the three entries are read and the wait box is drawn
  keys_ended,    // no key could come any more before the form was complete
  screen_small,  // the terminal is smaller than the form: nothing was drawn
};

// The cell where the form's messages start: below the form.
inline constexpr uint8_t patch_message_col = 10;
inline constexpr uint8_t patch_message_row = 17;

enum class ParseResult : uint8_t { accepted, refused };

// Checks the terminal's size, clears the screen, draws the form, reads the
// fragment, the offset text and the code text in this order (each prompt
// drawn when its turn comes), then draws the wait box over the second prompt.
DialogEnd patch_dialog(PatchRequest& request);

// Converts the offset and the code. A negative offset is refused with
// "Parameter 2 must be >0.\n" at column 10, row 17; so is an empty fragment,
// after that test, with "Parameter 1 must not be empty.\n". The caller ends
// the run with status 2 on a refusal.
ParseResult patch_parse(PatchRequest& request);
