// The terminal layer's one piece of state, shared by its four files and by
// nothing else: tty_modes.cpp (start, raw mode, signals and their restore),
// screen_buffer.cpp (shadow grid, output buffer, the cell calls),
// key_input.cpp (key reading, bracketed paste) and messages.cpp.
//
// What the signal handlers touch, and nothing more: the flags marked
// "handlers" below (volatile sig_atomic_t), the termios records `saved`,
// `raw_quiet` and `raw_signals` (written once, before `raw_known` is set,
// and never changed afterwards), the descriptors (set before any handler is
// installed) and `stop_signal`. They call only tcsetattr, tcflush, write,
// sigaction, sigprocmask and raise.
#pragma once

#include <termios.h>

#include <array>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <span>

#include "conkit/cells.h"
#include "conkit/screen_out.h"

namespace tty {

// Big enough for a whole redraw, so that it goes out in one write.
inline constexpr size_t output_capacity = size_t{1} << 16;
static_assert(output_capacity >= max_screen_bytes);

struct Terminal {
  bool started = false;
  bool start_failed = false;
  int keyboard = 0;  // standard input
  int screen = 1;    // where the drawing goes: standard output, or the terminal
  bool screen_is_tty = false;
  bool keys_are_tty = false;
  bool messages_plain = true;  // messages as their bytes on standard output
  Charset charset = Charset::utf8;

  // The screen.
  bool drawn = false;
  bool output_failed = false;
  uint8_t columns_shown = con_columns;
  uint8_t rows_shown = con_rows;
  ShadowGrid grid{};
  uint8_t cursor_col = 0;
  uint8_t cursor_row = 0;
  bool located_since_message = false;
  bool message_since_drawing = false;
  uint8_t message_end_col = 0;
  uint8_t message_end_row = 0;
  uint8_t leave_col = 0;  // where the cursor goes when no message follows the drawing
  uint8_t leave_row = con_rows - 1;
  Pen pen;
  std::array<uint8_t, output_capacity> output{};
  size_t output_used = 0;

  // The keyboard.
  termios saved{};
  termios raw_quiet{};    // raw mode with the signal keys off (the form)
  termios raw_signals{};  // raw mode with Ctrl-C sending SIGINT (the scan)
  uint8_t erase = 0;

  // Handlers: shared with the signal handlers.
  volatile std::sig_atomic_t raw_known = 0;  // `saved` and the raw records are set
  volatile std::sig_atomic_t in_raw = 0;
  volatile std::sig_atomic_t signal_keys = 0;       // raw_signals rather than raw_quiet
  volatile std::sig_atomic_t catch_interrupts = 0;  // SIGINT/SIGTERM set stop_signal
  volatile std::sig_atomic_t stop_signal = 0;
  volatile std::sig_atomic_t screen_modes_set = 0;  // autowrap off, colours and paste set
  volatile std::sig_atomic_t leave_at_col = -1;     // cursor cell when leaving, -1 none
  volatile std::sig_atomic_t leave_at_row = -1;
  volatile std::sig_atomic_t redraw_wanted = 0;
  volatile std::sig_atomic_t finished = 0;  // left for good: handlers do nothing more
};

extern Terminal terminal;

// tty_modes.cpp
void start();  // once, on the first call of the kit
void enter_raw();
void leave();
// Blocks the signals whose handlers ask for a redraw; `previous` receives
// the mask to wait with (ppoll) and to put back. False when the mask could
// not be changed (nothing is blocked then).
bool block_redraw_signals(sigset_t& previous);
void restore_mask(const sigset_t& previous);

// screen_buffer.cpp
void flush_output();
std::span<uint8_t> reserve(size_t count);
void commit(size_t count);
void write_out();
bool shown(uint8_t col, uint8_t row);
void update_leave_position();
void redraw_if_wanted();

}  // namespace tty
