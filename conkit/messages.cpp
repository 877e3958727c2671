// Messages: text at the cursor cell below the drawing, recorded in the
// shadow grid so that a redraw keeps it; before any drawing, at the
// terminal's own cursor; with standard output not a terminal, as their
// code-page-866 bytes with plain line ends.
#include <unistd.h>

#include "conkit/terminal_state.h"
#include "fileio/fileio.h"

namespace tty {

namespace {

// Queues one byte of a message: its glyph in the terminal's character set, or
// a line end left to the terminal's output processing (CR LF).
void queue_message_byte(uint8_t byte) {
  if (byte == '\n') {
    reserve(1)[0] = '\n';
    commit(1);
    return;
  }
  commit(glyph_bytes(reserve(max_glyph_bytes), byte, terminal.charset));
}

// Records a message byte in the shadow grid as the terminal shows it: white
// on black, a line end going to column 0 of the next row, and with autowrap
// off the last column taking every character past it.
void record_message_byte(uint8_t byte, uint8_t& col, uint8_t& row) {
  if (byte == '\n') {
    col = 0;
    if (row < 255) ++row;
    return;
  }
  if (row < con_rows) terminal.grid[row][col] = ScreenCell{byte, 0x0F};
  if (col + 1 < con_columns) ++col;
}

void message_on_screen(std::string_view text) {
  redraw_if_wanted();
  flush_output();
  uint8_t col = terminal.cursor_col;
  uint8_t row = terminal.cursor_row;
  if (!terminal.located_since_message && terminal.message_since_drawing) {
    col = terminal.message_end_col;
    row = terminal.message_end_row;
  }
  if (shown(col, row)) {
    terminal.pen.col = -1;  // always placed: the cursor may stand elsewhere
    commit(move_bytes(reserve(max_move_bytes), terminal.pen, col, row));
  }
  commit(colour_bytes(reserve(max_sgr_bytes), terminal.pen, 0x0F));
  for (const char c : text) {
    const auto byte = static_cast<uint8_t>(c);
    queue_message_byte(byte);
    record_message_byte(byte, col, row);
  }
  flush_output();
  terminal.pen.col = -1;
  terminal.pen.row = -1;
  terminal.message_end_col = col;
  terminal.message_end_row = row;
  terminal.located_since_message = false;
  terminal.message_since_drawing = true;
  update_leave_position();
}

// Before any drawing: the text in the terminal's character set, where the
// cursor stands.
void message_before_drawing(std::string_view text) {
  for (const char c : text)
    queue_message_byte(static_cast<uint8_t>(c));
  flush_output();
}

// Standard output is not the terminal: the bytes themselves. The drawing, if
// any, goes elsewhere and is written out first.
void message_plain(std::string_view text) {
  flush_output();
  // A message that cannot be written has nowhere else to go.
  static_cast<void>(write_all(
      STDOUT_FILENO, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
}

}  // namespace

}  // namespace tty

using tty::terminal;

void con_message(std::string_view text) {
  tty::start();
  if (terminal.messages_plain)
    tty::message_plain(text);
  else if (terminal.drawn)
    tty::message_on_screen(text);
  else
    tty::message_before_drawing(text);
}
