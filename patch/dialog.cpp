#include "patch/dialog.h"

#include <array>
#include <cstddef>
#include <cstdint>

#include "conkit/cells.h"
#include "conkit/draw.h"
#include "conkit/field.h"
#include "patch/decimal.h"

namespace {

// A code-page-866 text with its NUL, as bytes.
template <size_t N>
constexpr std::array<uint8_t, N> cp866_text(const char (&text)[N]) {
  std::array<uint8_t, N> bytes{};
  for (size_t i = 0; i < N; ++i)
    bytes[i] = static_cast<uint8_t>(text[i]);
  return bytes;
}

// "ВВЕДИТЕ ФРАГМЕНТ, КОТОРЫЙ МЫ ИЩЕМ:"
constexpr auto prompt_fragment = cp866_text(
    "\x82\x82\x85\x84\x88\x92\x85 \x94\x90\x80\x83\x8C\x85\x8D\x92, "
    "\x8A\x8E\x92\x8E\x90\x9B\x89 \x8C\x9B \x88\x99\x85\x8C:");
// "А ТЕПЕРЬ СМЕЩЕНИЕ ЗАМЕНЯЕМОГО ЗНАКА ОТ НАЧАЛА ФРАГМЕНТА:"
constexpr auto prompt_offset = cp866_text(
    "\x80 \x92\x85\x8F\x85\x90\x9C \x91\x8C\x85\x99\x85\x8D\x88\x85 "
    "\x87\x80\x8C\x85\x8D\x9F\x85\x8C\x8E\x83\x8E \x87\x8D\x80\x8A\x80 \x8E\x92 "
    "\x8D\x80\x97\x80\x8B\x80 \x94\x90\x80\x83\x8C\x85\x8D\x92\x80:");
// "А ТЕПЕРЬ ASCII-КОД ВСТАВЛЯЕМОГО ЗНАКА:"
constexpr auto prompt_code = cp866_text(
    "\x80 \x92\x85\x8F\x85\x90\x9C ASCII-\x8A\x8E\x84 "
    "\x82\x91\x92\x80\x82\x8B\x9F\x85\x8C\x8E\x83\x8E \x87\x8D\x80\x8A\x80:");
// "ПОДОЖДИТЕ."
constexpr auto wait_text = cp866_text("\x8F\x8E\x84\x8E\x86\x84\x88\x92\x85.");

static_assert(prompt_fragment.size() - 1 == 34);
static_assert(prompt_offset.size() - 1 == 56);
static_assert(prompt_code.size() - 1 == 38);
static_assert(wait_text.size() - 1 == 10);
static_assert(prompt_fragment[0] == 0x82 && prompt_fragment[32] == 0x8C);  // В ... М
static_assert(prompt_offset[4] == 0x8F && prompt_offset[7] == 0x9C);       // П ... Ь
static_assert(prompt_code[9] == 'A' && prompt_code[15] == 0x8A);           // A ... К
static_assert(wait_text[0] == 0x8F && wait_text[9] == '.');                // П ... .

// Colours of the form: red on white; of the wait box: white on cyan.
constexpr uint8_t form_fg = 4;
constexpr uint8_t form_bg = 15;
constexpr uint8_t wait_fg = 15;
constexpr uint8_t wait_bg = 3;

// Every field starts at column 12 and may run up to column 64, row 23.
constexpr uint8_t field_left = 12;
constexpr uint8_t field_right = 65;
constexpr uint8_t field_bottom = 24;

// Reads one entry of the form into `buffer`. False when the keys ended.
template <size_t N>
bool read_entry(std::array<uint8_t, N>& buffer, uint8_t top) {
  static_assert(N >= 1 && N <= INT16_MAX);
  return con_field(static_cast<int16_t>(N), buffer.data(), field_left, top, field_right,
                   field_bottom, form_fg, form_bg) >= 0;
}

ParseResult refuse(const char* message) {
  con_locate(patch_message_col, patch_message_row);
  con_message(message);
  return ParseResult::refused;
}

}  // namespace

DialogEnd patch_dialog(PatchRequest& request) {
  if (!con_screen_fits(form_min_columns, form_min_rows)) return DialogEnd::screen_small;
  con_set_leave_cell(0, patch_message_row);
  con_blank(0, 0, con_columns - 1, con_rows - 1, 0);
  con_frame(10, 5, 70, 15, 1, form_fg, form_bg);
  con_text(prompt_fragment.data(), 12, 6, form_fg, form_bg);
  if (!read_entry(request.fragment, 7)) return DialogEnd::keys_ended;
  con_text(prompt_offset.data(), 12, 10, form_fg, form_bg);
  if (!read_entry(request.offset_text, 11)) return DialogEnd::keys_ended;
  con_text(prompt_code.data(), 12, 12, form_fg, form_bg);
  if (!read_entry(request.code_text, 13)) return DialogEnd::keys_ended;
  con_frame(50, 9, 65, 13, 2, wait_fg, wait_bg);
  con_text(wait_text.data(), 53, 11, wait_fg, wait_bg);
  return DialogEnd::complete;
}

ParseResult patch_parse(PatchRequest& request) {
  request.offset = patch_decimal(request.offset_text.data());
  if (request.offset < 0) return refuse("Parameter 2 must be >0.\n");
  if (request.fragment[0] == 0) return refuse("Parameter 1 must not be empty.\n");
  request.code = static_cast<uint8_t>(patch_decimal(request.code_text.data()) & 0xFF);
  return ParseResult::accepted;
}
