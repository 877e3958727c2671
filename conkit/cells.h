// Screen cells and keys: the kit's only way to the screen and the keyboard.
//
// The screen is a grid of 80 columns by 25 rows of cells, each a code-page-866
// character code and an attribute byte; the cursor is one of its cells. In the
// programs these calls are carried out by the terminal layer (tty_modes.cpp,
// screen_buffer.cpp, key_input.cpp, messages.cpp); in the unit tests by the
// virtual console (virtual_console.h). Nothing above this header knows which
// one it has. The kit never ends the program and prints no text of its own:
// what to say and which status to give is the caller's.
#pragma once

#include <csignal>
#include <cstdint>
#include <string_view>

inline constexpr uint8_t con_columns = 80;
inline constexpr uint8_t con_rows = 25;

// The character codes that keys and cells give a meaning to.
inline constexpr uint8_t con_enter = 13;
inline constexpr uint8_t con_backspace = 8;
inline constexpr uint8_t con_blank_code = 0x20;

// What con_key returns when no key can come any more: no key value has both
// bytes nonzero.
inline constexpr uint16_t con_keys_ended = 0xFFFF;

// Attribute byte of a colour pair: (bg AND 15) << 4 | (fg AND 15).
constexpr uint8_t con_attribute(uint8_t fg, uint8_t bg) {
  return static_cast<uint8_t>(((bg & 15u) << 4) | (fg & 15u));
}
static_assert(con_attribute(4, 15) == 0xF4);
static_assert(con_attribute(15, 3) == 0x3F);
static_assert(con_attribute(20, 18) == 0x24);

// Gets the terminal ready for the calls below without touching it: finds
// where the drawing and the keys go and installs the handlers that restore
// the terminal on every way out. False when those handlers cannot be
// installed: nothing is then drawn and no terminal mode is changed. Called
// by the first of the calls below if the program does not call it first.
bool con_start();

// False when the drawing goes to a terminal that says it has fewer than
// `columns` x `rows` cells; then nothing should be drawn. Touches nothing.
bool con_screen_fits(uint8_t columns, uint8_t rows);

// Makes (col, row) the cursor cell: the next con_put writes it, and the next
// con_message starts there. col 0-79, row 0-24; nothing is tested.
void con_locate(uint8_t col, uint8_t row);

// Writes `ch` with the attribute byte of (fg, bg) into the cursor cell, once.
// The cursor does not move. Every code is drawn as its glyph, none as a control.
void con_put(uint8_t ch, uint8_t fg, uint8_t bg);

// Discards the keys typed ahead, waits for the next key and returns its value:
// the character in the low byte (high byte 0), or 0 in the low byte and the
// scan code in the high byte for an extended key. A paste is not typed ahead:
// its characters come one by one, in order, as if typed. Returns
// con_keys_ended when no key can come any more (the input has ended, the
// terminal hung up), and again on every later call.
uint16_t con_key();

// Prints a message of code-page-866 bytes, "\n" ending a line. On a terminal,
// after con_locate it starts at that cell; otherwise it follows the last
// message, or starts wherever the terminal's cursor stands when nothing has
// been drawn. With standard output not a terminal, the bytes themselves go
// there. Failure to write is not reported: there is nowhere to report it.
void con_message(std::string_view text);

// Writes out whatever drawing is still buffered (a progress update, say),
// redrawing the whole screen first if a window change or a continue asked
// for it.
void con_flush();

// True when what is drawn reaches a terminal: the screen has been drawn on a
// real terminal. False in a pipe and in the virtual console.
bool con_screen_shown();

// Where the cursor is left at the end when no message follows the drawing
// (the start of the caller's message area, say). Row 24 otherwise.
void con_set_leave_cell(uint8_t col, uint8_t row);

// Leaves the terminal as it was found: what is drawn stays, colours are reset,
// wrapping is back on, bracketed paste off, the cursor is visible
// and below the last message, the keys typed ahead are discarded and the
// terminal's modes are those found at the start. Runs by itself at exit and
// before a signal ends or stops the program; safe to call more than once; no
// cell call may follow. Does nothing when the terminal was never touched.
void con_leave();

// From now on the terminal's signal keys (Ctrl-C) send signals again, echo
// staying off, and SIGINT or SIGTERM no longer end the program: each stores
// its number in the flag returned (a flag the patch scan checks between
// blocks). The terminal is still restored at every exit. Returns nullptr when
// those signals cannot be caught.
const volatile std::sig_atomic_t* con_catch_interrupts();
