// The screen: an 80 x 25 shadow grid drawn with escape sequences through one
// output buffer, written out in one write per frame. Redrawn whole after a
// window change or a stop.
#include <sys/ioctl.h>

#include "conkit/terminal_state.h"
#include "fileio/fileio.h"

namespace tty {

namespace {

// Turns on bracketed paste, so that a paste arrives marked as one and is
// not taken for keys typed ahead.
constexpr std::string_view paste_on = "\x1b[?2004h";

// The terminal's size, or 0 x 0 when it does not say.
winsize screen_size() {
  winsize size{};
  if (ioctl(terminal.screen, TIOCGWINSZ, &size) != 0) return winsize{};
  return size;
}

void take_size(const winsize& size) {
  terminal.columns_shown = size.ws_col == 0 || size.ws_col > con_columns
                               ? con_columns
                               : static_cast<uint8_t>(size.ws_col);
  terminal.rows_shown =
      size.ws_row == 0 || size.ws_row > con_rows ? con_rows : static_cast<uint8_t>(size.ws_row);
}

void queue_text(std::string_view text) {
  const std::span<uint8_t> room = reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i)
    room[i] = static_cast<uint8_t>(text[i]);
  commit(text.size());
}

// The first drawing of the run: enters raw mode and clears the terminal.
// Nothing before it touches the screen.
void first_drawing() {
  if (terminal.drawn || !terminal.screen_is_tty) return;
  take_size(screen_size());
  enter_raw();
  terminal.drawn = true;
  commit(clear_bytes(reserve(max_clear_bytes), terminal.pen));
  if (terminal.keys_are_tty) queue_text(paste_on);
  update_leave_position();
  terminal.screen_modes_set = 1;
}

}  // namespace

void flush_output() {
  if (terminal.output_used == 0) return;
  const std::span<const uint8_t> bytes(terminal.output.data(), terminal.output_used);
  terminal.output_used = 0;
  if (terminal.output_failed) return;
  // The terminal is gone or broken: drop further drawing; the next key read
  // sees the end of the input.
  if (!write_all(terminal.screen, bytes)) terminal.output_failed = true;
}

// Room for `count` more bytes at the end of the buffer, flushing it first when
// they would not fit; add what was written with commit().
std::span<uint8_t> reserve(size_t count) {
  if (terminal.output_used + count > terminal.output.size()) flush_output();
  return std::span(terminal.output).subspan(terminal.output_used, count);
}

void commit(size_t count) {
  terminal.output_used += count;
}

bool shown(uint8_t col, uint8_t row) {
  return col < terminal.columns_shown && row < terminal.rows_shown;
}

// Puts the terminal's cursor on the cursor cell and writes out the buffer.
void write_out() {
  if (terminal.drawn && shown(terminal.cursor_col, terminal.cursor_row))
    commit(move_bytes(reserve(max_move_bytes), terminal.pen, terminal.cursor_col,
                      terminal.cursor_row));
  flush_output();
}

void update_leave_position() {
  if (!terminal.message_since_drawing) {
    terminal.leave_at_col = terminal.leave_col;
    terminal.leave_at_row =
        terminal.leave_row < terminal.rows_shown ? terminal.leave_row : terminal.rows_shown - 1;
  } else if (shown(terminal.message_end_col, terminal.message_end_row)) {
    terminal.leave_at_col = terminal.message_end_col;
    terminal.leave_at_row = terminal.message_end_row;
  } else {
    terminal.leave_at_col = -1;  // the message scrolled the screen: the cursor is below it
    terminal.leave_at_row = -1;
  }
}

void redraw_if_wanted() {
  if (terminal.redraw_wanted == 0) return;
  terminal.redraw_wanted = 0;
  if (!terminal.drawn) return;
  take_size(screen_size());
  update_leave_position();
  flush_output();
  commit(screen_bytes(reserve(max_screen_bytes), terminal.pen, terminal.grid,
                      terminal.columns_shown, terminal.rows_shown, terminal.cursor_col,
                      terminal.cursor_row, terminal.charset));
  // A stop put the screen's modes back: they are set again with the drawing.
  if (terminal.keys_are_tty) queue_text(paste_on);
  terminal.screen_modes_set = 1;
  flush_output();
}

}  // namespace tty

using tty::terminal;

bool con_screen_fits(uint8_t columns, uint8_t rows) {
  tty::start();
  if (!terminal.screen_is_tty || terminal.drawn) return true;
  const winsize size = tty::screen_size();
  const bool known = size.ws_col != 0 && size.ws_row != 0;
  return !known || (size.ws_col >= columns && size.ws_row >= rows);
}

void con_locate(uint8_t col, uint8_t row) {
  tty::start();
  tty::first_drawing();
  terminal.cursor_col = col;
  terminal.cursor_row = row;
  terminal.located_since_message = true;
}

void con_put(uint8_t ch, uint8_t fg, uint8_t bg) {
  tty::start();
  tty::first_drawing();
  // After a stop the terminal's colours and modes are not those the pen
  // knows: the screen is drawn afresh before the cell.
  tty::redraw_if_wanted();
  const uint8_t col = terminal.cursor_col;
  const uint8_t row = terminal.cursor_row;
  if (col >= con_columns || row >= con_rows) return;
  const ScreenCell cell{ch, con_attribute(fg, bg)};
  terminal.grid[row][col] = cell;
  if (!terminal.drawn || !tty::shown(col, row)) return;
  tty::commit(
      cell_bytes(tty::reserve(max_cell_bytes), terminal.pen, col, row, cell, terminal.charset));
}

void con_flush() {
  tty::start();
  tty::redraw_if_wanted();
  tty::write_out();
}

bool con_screen_shown() {
  return terminal.drawn;
}
