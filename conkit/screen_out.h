// What the terminal layer writes to draw cells: the code-page-866 glyphs, the
// PC colours as terminal colours, and the escape sequences that place, colour
// and draw cells. Pure functions over caller-owned byte buffers; the terminal
// layer owns the buffer and writes it out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "conkit/cells.h"
#include "conkit/cp866.h"

// One cell of the shadow grid. A new grid is the cleared screen: blanks, white
// on black.
struct ScreenCell {
  uint8_t code = 0;
  uint8_t attr = 0x0F;
  bool operator==(const ScreenCell&) const = default;
};
using ShadowGrid = std::array<std::array<ScreenCell, con_columns>, con_rows>;

// What the terminal is known to have: its cursor cell and its current colours
// (an attribute byte). -1 means not known, so the next output sets it afresh.
struct Pen {
  int16_t col = -1;
  int16_t row = -1;
  int16_t attr = -1;
};

// Upper bounds of what one call below writes, for sizing buffers.
inline constexpr size_t max_move_bytes = 8;  // ESC [ 25 ; 80 H
inline constexpr size_t max_sgr_bytes = 9;   // ESC [ 97 ; 107 m
inline constexpr size_t max_cell_bytes = max_move_bytes + max_sgr_bytes + max_glyph_bytes;
inline constexpr size_t max_clear_bytes = 4 + 5 + max_sgr_bytes + 4 + 3;
inline constexpr size_t max_screen_bytes =
    max_clear_bytes + size_t{con_columns} * con_rows * max_cell_bytes + max_move_bytes;

// The SGR colour numbers of a PC colour 0-15: foreground 30-37 / 90-97,
// background 40-47 / 100-107 (PC and ANSI order red and blue the other way).
uint8_t sgr_foreground(uint8_t pc_colour);
uint8_t sgr_background(uint8_t pc_colour);

// Writes the glyph of `code` (UTF-8, or the byte itself in code page 866,
// where the control codes, which it cannot show, become a blank for 00h and
// FEh for the others). `out` holds at least max_glyph_bytes. Returns the count.
size_t glyph_bytes(std::span<uint8_t> out, uint8_t code, Charset charset);

// Writes the SGR sequence that selects the colours of attribute byte `attr`;
// the top bit is a bright background. `out` holds max_sgr_bytes.
size_t sgr_bytes(std::span<uint8_t> out, uint8_t attr);

// Selects the colours of `attr` unless `pen` says they are selected already.
// `out` holds max_sgr_bytes.
size_t colour_bytes(std::span<uint8_t> out, Pen& pen, uint8_t attr);

// Moves the terminal's cursor to (col, row) unless `pen` says it is there.
// `out` holds max_move_bytes.
size_t move_bytes(std::span<uint8_t> out, Pen& pen, uint8_t col, uint8_t row);

// Draws `cell` at (col, row): moves there and changes colours only where the
// pen needs it. Autowrap must be off. `out` holds max_cell_bytes.
size_t cell_bytes(std::span<uint8_t> out, Pen& pen, uint8_t col, uint8_t row, ScreenCell cell,
                  Charset charset);

// Resets the colours, turns autowrap off and clears the terminal white on
// black with the cursor at the top-left cell. `out` holds max_clear_bytes.
size_t clear_bytes(std::span<uint8_t> out, Pen& pen);

// Draws the whole grid afresh: clears, draws the cells that are not a plain
// white-on-black blank within the first `columns` x `rows` cells, and puts the
// cursor on (cursor_col, cursor_row). `out` holds max_screen_bytes.
size_t screen_bytes(std::span<uint8_t> out, Pen& pen, const ShadowGrid& grid, uint8_t columns,
                    uint8_t rows, uint8_t cursor_col, uint8_t cursor_row, Charset charset);

// The bytes that end the drawing: default colours, autowrap on, the cursor
// visible. The drawing itself stays on the terminal.
inline constexpr std::string_view restore_sequence = "\x1b[0m\x1b[?7h\x1b[?2004l\x1b[?25h";
