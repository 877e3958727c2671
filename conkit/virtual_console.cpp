/*
 * Carries out the console calls on one grid in memory, so that tests can script input and inspect
 * output. The vcon functions and the con_ functions share the single object `console`: the first
 * prepare it and read it back, the second move its cursor, fill cells, take keys and log events.
 * It lives as long as the program, so keys and events of one test reach the next unless reset is
 * called between them.
 */
#include "conkit/virtual_console.h"

#include <array>
#include <deque>

#include "conkit/cells.h"

namespace {

struct Console {
  std::array<std::array<vcon::Cell, con_columns>, con_rows> grid{};
  uint8_t col = 0;
  uint8_t row = 0;
  std::deque<uint16_t> keys;
  std::vector<vcon::Event> events;
  std::vector<vcon::Message> messages;
  uint8_t columns = con_columns;  // the size con_screen_fits compares with
  uint8_t rows = con_rows;
};

Console console;

}  // namespace

namespace vcon {

void reset() {
  console = Console{};
}

void script_keys(const std::vector<uint16_t>& keys) {
  console.keys.insert(console.keys.end(), keys.begin(), keys.end());
}

void script_text(const std::string& typed) {
  // Through uint8_t, since a signed char of value -1 would otherwise be queued as 0xFFFF instead
  // of 0x00FF.
  for (const char c : typed)
    console.keys.push_back(static_cast<uint8_t>(c));
}

const Cell& cell(uint8_t col, uint8_t row) {
  return console.grid.at(row).at(col);
}
uint8_t cursor_col() {
  return console.col;
}
uint8_t cursor_row() {
  return console.row;
}
const std::vector<Event>& events() {
  return console.events;
}
const std::vector<Message>& messages() {
  return console.messages;
}
void set_size(uint8_t columns, uint8_t rows) {
  console.columns = columns;
  console.rows = rows;
}

size_t keys_left() {
  return console.keys.size();
}

std::string row_text(uint8_t row) {
  std::string text;
  for (const Cell& c : console.grid.at(row))
    text.push_back(static_cast<char>(c.code));
  return text;
}

}  // namespace vcon

void con_locate(uint8_t col, uint8_t row) {
  // The position is stored unchecked; one off the grid throws std::out_of_range at the next
  // con_put.
  console.col = col;
  console.row = row;
  console.events.push_back({'L', col, row, 0, 0});
}

void con_put(uint8_t ch, uint8_t fg, uint8_t bg) {
  const uint8_t attr = con_attribute(fg, bg);
  // The cursor does not advance, so a second con_put without con_locate overwrites the same cell.
  console.grid.at(console.row).at(console.col) = {ch, attr};
  console.events.push_back({'P', console.col, console.row, ch, attr});
}

uint16_t con_key() {
  if (console.keys.empty()) return con_keys_ended;
  const uint16_t key = console.keys.front();
  console.keys.pop_front();
  // The log keeps only the low byte, 0x48 for a key 0x0148, while the caller gets all 16 bits.
  console.events.push_back({'K', console.col, console.row, static_cast<uint8_t>(key), 0});
  return key;
}

void con_message(std::string_view text) {
  console.messages.push_back({console.col, console.row, std::string(text)});
}

void con_flush() {}

void con_leave() {}

bool con_screen_shown() {
  return false;
}

const volatile std::sig_atomic_t* con_catch_interrupts() {
  static volatile std::sig_atomic_t never = 0;
  return &never;
}

bool con_start() {
  return true;
}

bool con_screen_fits(uint8_t columns, uint8_t rows) {
  return columns <= console.columns && rows <= console.rows;
}

void con_set_leave_cell(uint8_t, uint8_t) {}
