#include "conkit/draw.h"

#include <array>

#include "conkit/bytes.h"
#include "conkit/cells.h"

namespace {

// The code-page-866 box characters of one border style.
struct BoxPieces {
  uint8_t top_left;
  uint8_t top_right;
  uint8_t bottom_right;
  uint8_t bottom_left;
  uint8_t horizontal;
  uint8_t vertical;
};

// Index 0 is style 1 (single line), index 1 style 2 (double line).
constexpr std::array<BoxPieces, 2> box_styles = {{
    {0xDA, 0xBF, 0xD9, 0xC0, 0xC4, 0xB3},  // ┌ ┐ ┘ └ ─ │
    {0xC9, 0xBB, 0xBC, 0xC8, 0xCD, 0xBA},  // ╔ ╗ ╝ ╚ ═ ║
}};
static_assert(box_styles[0].top_left == 0xDA && box_styles[0].vertical == 0xB3);
static_assert(box_styles[1].top_left == 0xC9 && box_styles[1].vertical == 0xBA);

constexpr uint8_t blank_fg = 15;

// One cell: place the cursor, write the character.
void put_at(uint8_t col, uint8_t row, uint8_t ch, uint8_t fg, uint8_t bg) {
  con_locate(col, row);
  con_put(ch, fg, bg);
}

// The edge loops compare their 8-bit positions as signed values.
bool signed_less(uint8_t a, uint8_t b) {
  return static_cast<int8_t>(a) < static_cast<int8_t>(b);
}

void draw_border(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom, const BoxPieces& box,
                 uint8_t fg, uint8_t bg) {
  put_at(left, top, box.top_left, fg, bg);
  for (uint8_t x = left + 1; signed_less(x, right); ++x)
    put_at(x, top, box.horizontal, fg, bg);
  put_at(right, top, box.top_right, fg, bg);
  for (uint8_t y = top + 1; signed_less(y, bottom); ++y)
    put_at(right, y, box.vertical, fg, bg);
  put_at(right, bottom, box.bottom_right, fg, bg);
  for (uint8_t x = right - 1; signed_less(left, x); --x)
    put_at(x, bottom, box.horizontal, fg, bg);
  put_at(left, bottom, box.bottom_left, fg, bg);
  for (uint8_t y = bottom - 1; signed_less(top, y); --y)
    put_at(left, y, box.vertical, fg, bg);
}

}  // namespace

void con_blank(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom, uint8_t bg) {
  // The counters are wider than the 8-bit bounds only so that a bound of 255
  // still ends the loop; every on-screen rectangle is drawn the same.
  for (unsigned y = top; y <= bottom; ++y) {
    for (unsigned x = left; x <= right; ++x) {
      put_at(static_cast<uint8_t>(x), static_cast<uint8_t>(y), con_blank_code, blank_fg, bg);
    }
  }
}

void con_text(const uint8_t* text, uint8_t col, uint8_t row, uint8_t fg, uint8_t bg) {
  const uint16_t length = sz_length(text);
  uint8_t x = col;
  uint8_t y = row;
  for (uint16_t i = 0; i < length; ++i) {
    if (x >= con_columns) {
      x = col;
      ++y;
    }
    // Past the last row nothing more can be drawn: the rest is passed over.
    if (y >= con_rows) return;
    put_at(x, y, text[i], fg, bg);
    ++x;
  }
}

void con_frame(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom, uint8_t style, uint8_t fg,
               uint8_t bg) {
  if (style == 1 || style == 2)
    draw_border(left, top, right, bottom, box_styles[style - 1], fg, bg);
  con_blank(static_cast<uint8_t>(left + 1), static_cast<uint8_t>(top + 1),
            static_cast<uint8_t>(right - 1), static_cast<uint8_t>(bottom - 1), bg);
}
