// The virtual console: the cell calls of cells.h carried out on an 80 x 25 grid
// in memory, with scripted keys and captured messages. Linked into the unit
// tests in place of the terminal layer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vcon {

struct Cell {
  uint8_t code = 0;
  uint8_t attr = 0;
  bool operator==(const Cell&) const = default;
};

// One call that reached the console, in order: 'L' con_locate(col, row),
// 'P' con_put(code, attr) at (col, row), 'K' a key returned.
struct Event {
  char kind;
  uint8_t col;
  uint8_t row;
  uint8_t code;
  uint8_t attr;
};

// A message with the cursor cell at which it was printed.
struct Message {
  uint8_t col;
  uint8_t row;
  std::string text;
};

// Clears the grid to code 0 attribute 0, puts the cursor on (0, 0), forgets
// the keys, events and messages.
void reset();

// The size con_screen_fits compares with (80 x 25 after reset).
void set_size(uint8_t columns, uint8_t rows);

// Keys that con_key will return, in order; then con_keys_ended.
void script_keys(const std::vector<uint16_t>& keys);
// Each byte of `typed` as an ordinary key (a byte 0 would be an extended key).
void script_text(const std::string& typed);

const Cell& cell(uint8_t col, uint8_t row);
uint8_t cursor_col();
uint8_t cursor_row();
const std::vector<Event>& events();
const std::vector<Message>& messages();
// The keys not yet read.
size_t keys_left();
// The code bytes of one row as a string (for readable expectations).
std::string row_text(uint8_t row);

}  // namespace vcon
