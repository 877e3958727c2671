/*
 * Builds the escape sequences that draw the grid into a span given by the caller, and returns how
 * many bytes were written; sending them is left to the caller. The Pen holds the cursor position
 * and colours the terminal will have after these bytes, so moves and colour changes that would
 * alter nothing are left out. The bytes must therefore go out in the order they were built. The
 * span's size is not checked: the caller provides enough room.
 */
#include "conkit/screen_out.h"

namespace {

// PC colour order (blue before red) to ANSI order (red before blue).
constexpr std::array<uint8_t, 8> ansi_of_pc = {0, 4, 2, 6, 1, 5, 3, 7};
static_assert(ansi_of_pc[1] == 4 && ansi_of_pc[4] == 1 && ansi_of_pc[6] == 3);

// The stand-in for a control code on a code-page-866 terminal.
constexpr uint8_t cp866_unshowable = 0xFE;

size_t put_text(std::span<uint8_t> out, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i)
    out[i] = static_cast<uint8_t>(text[i]);
  return text.size();
}

// Writes 0-999 in decimal.
size_t put_number(std::span<uint8_t> out, unsigned value) {
  // Leading zeros are dropped but inner ones kept: 7 gives "7", 105 gives "105".
  size_t count = 0;
  if (value >= 100) out[count++] = static_cast<uint8_t>('0' + value / 100);
  if (value >= 10) out[count++] = static_cast<uint8_t>('0' + value / 10 % 10);
  out[count++] = static_cast<uint8_t>('0' + value % 10);
  return count;
}

// True for a cell that looks as clear_bytes leaves it. A space on another background is not blank
// in this sense.
bool plain_blank(ScreenCell cell) {
  return (cell.code == 0 || cell.code == ' ') && cell.attr == 0x0F;
}

}  // namespace

// Bit 3 selects the bright range: colour 9 is 90 + 4 = 94.
uint8_t sgr_foreground(uint8_t pc_colour) {
  const uint8_t base = (pc_colour & 8) ? 90 : 30;
  return static_cast<uint8_t>(base + ansi_of_pc[pc_colour & 7]);
}

uint8_t sgr_background(uint8_t pc_colour) {
  const uint8_t base = (pc_colour & 8) ? 100 : 40;
  return static_cast<uint8_t>(base + ansi_of_pc[pc_colour & 7]);
}

// In code page 866 control codes are replaced, because the terminal would act on them and the pen
// would lose the cursor.
size_t glyph_bytes(std::span<uint8_t> out, uint8_t code, Charset charset) {
  if (charset == Charset::utf8) return utf8_bytes(out, cp866_glyph(code));
  if (code == 0)
    out[0] = ' ';
  else if (code < 0x20 || code == 0x7F)
    out[0] = cp866_unshowable;
  else
    out[0] = code;
  return 1;
}

// The low four bits are the foreground, the high four the background: 1Fh gives ESC [97;44m.
size_t sgr_bytes(std::span<uint8_t> out, uint8_t attr) {
  size_t count = put_text(out, "\x1b[");
  count += put_number(out.subspan(count), sgr_foreground(attr & 15));
  out[count++] = ';';
  count += put_number(out.subspan(count), sgr_background(attr >> 4));
  out[count++] = 'm';
  return count;
}

size_t colour_bytes(std::span<uint8_t> out, Pen& pen, uint8_t attr) {
  if (pen.attr == attr) return 0;
  pen.attr = attr;
  return sgr_bytes(out, attr);
}

// The sequence takes the row first and counts from 1. A pen column of -1 equals no cell, which
// forces a move.
size_t move_bytes(std::span<uint8_t> out, Pen& pen, uint8_t col, uint8_t row) {
  if (pen.col == col && pen.row == row) return 0;
  size_t count = put_text(out, "\x1b[");
  count += put_number(out.subspan(count), row + 1u);
  out[count++] = ';';
  count += put_number(out.subspan(count), col + 1u);
  out[count++] = 'H';
  pen.col = col;
  pen.row = row;
  return count;
}

// After column 5 the pen stands on 6, so the next cell in the same colours costs only its glyph.
size_t cell_bytes(std::span<uint8_t> out, Pen& pen, uint8_t col, uint8_t row, ScreenCell cell,
                  Charset charset) {
  size_t count = move_bytes(out, pen, col, row);
  count += colour_bytes(out.subspan(count), pen, cell.attr);
  count += glyph_bytes(out.subspan(count), cell.code, charset);
  // With autowrap off the cursor stays on the last column; elsewhere it steps.
  pen.col = col + 1 < con_columns ? static_cast<int16_t>(col + 1) : int16_t{-1};
  return count;
}

size_t clear_bytes(std::span<uint8_t> out, Pen& pen) {
  size_t count = put_text(out, "\x1b[0m\x1b[?7l");
  // Calls sgr_bytes directly, as colour_bytes would write nothing if an outdated pen happened to
  // hold 0Fh.
  count += sgr_bytes(out.subspan(count), 0x0F);
  count += put_text(out.subspan(count), "\x1b[2J\x1b[H");
  pen = Pen{0, 0, 0x0F};
  return count;
}

size_t screen_bytes(std::span<uint8_t> out, Pen& pen, const ShadowGrid& grid, uint8_t columns,
                    uint8_t rows, uint8_t cursor_col, uint8_t cursor_row, Charset charset) {
  size_t count = clear_bytes(out, pen);
  for (uint8_t row = 0; row < rows && row < con_rows; ++row)
    for (uint8_t col = 0; col < columns && col < con_columns; ++col) {
      const ScreenCell cell = grid[row][col];
      // Skipped cells leave the pen behind, so the next drawn cell gets its own move.
      if (!plain_blank(cell)) count += cell_bytes(out.subspan(count), pen, col, row, cell, charset);
    }
  if (cursor_row < rows && cursor_col < columns)
    count += move_bytes(out.subspan(count), pen, cursor_col, cursor_row);
  return count;
}
