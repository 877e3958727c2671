// Areas, frames and text, built on the cell calls: each cell is written by one
// con_locate and one con_put. Rectangles include their right column and bottom
// row. Nothing is tested: callers keep every position on the screen.
#pragma once

#include <cstdint>

// Fills columns left..right of rows top..bottom with spaces, white on bg, row
// by row, left to right. The cursor ends on (right, bottom).
void con_blank(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom, uint8_t bg);

// Writes the byte string `text` in (fg, bg) from (col, row); at column 80 it
// goes on at column `col` of the next row, and what falls on row 25 or below is
// passed over. An empty text writes nothing and leaves the cursor.
void con_text(const uint8_t* text, uint8_t col, uint8_t row, uint8_t fg, uint8_t bg);

// Draws a border of style 1 (single line) or 2 (double line) clockwise from the
// top-left corner in (fg, bg), then blanks the inside on bg; any other style
// draws no border but still blanks the inside. Needs left < right, top < bottom.
void con_frame(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom, uint8_t style, uint8_t fg,
               uint8_t bg);
