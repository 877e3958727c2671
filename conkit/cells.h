// Screen cells and keys: the kit's only way to the screen and the keyboard.
//
// The screen is a grid of 80 columns by 25 rows of cells, each a code-page-866
// character code and an attribute byte; the cursor is one of its cells. In the
// programs these calls are carried out by the terminal layer (terminal.cpp); in
// the unit tests by the virtual console (virtual_console.h). Nothing above this
// header knows which one it has.
#pragma once

#include <csignal>
#include <cstdint>
#include <string_view>

inline constexpr uint8_t con_columns = 80;
inline constexpr uint8_t con_rows = 25;

// Attribute byte of a colour pair: (bg AND 15) << 4 | (fg AND 15).
constexpr uint8_t con_attribute(uint8_t fg, uint8_t bg) {
  return static_cast<uint8_t>(((bg & 15u) << 4) | (fg & 15u));
}
static_assert(con_attribute(4, 15) == 0xF4);
static_assert(con_attribute(15, 3) == 0x3F);
static_assert(con_attribute(20, 18) == 0x24);

// Makes (col, row) the cursor cell: the next con_put writes it, and the next
// con_message starts there. col 0-79, row 0-24; nothing is tested.
void con_locate(uint8_t col, uint8_t row);

// Writes `ch` with the attribute byte of (fg, bg) into the cursor cell, once.
// The cursor does not move. Every code is drawn as its glyph, none as a control.
void con_put(uint8_t ch, uint8_t fg, uint8_t bg);

// Discards the keys typed ahead, waits for the next key and returns its value:
// the character in the low byte (high byte 0), or 0 in the low byte and the
// scan code in the high byte for an extended key. When no key can come any more
// (the input has ended, the terminal hung up) it does not return: it prints
// "Keyboard input ended.\n" (at column 10, row 17 once the screen has been
// drawn), restores the terminal and ends the program with status 3.
uint16_t con_key();

// Prints a message of code-page-866 bytes on standard output, "\n" ending a
// line. After con_locate it starts at that cell; otherwise it follows the last
// message, or starts wherever the terminal's cursor stands when nothing has
// been drawn. Failure to write is not reported: there is nowhere to report it.
void con_message(std::string_view text);

// Writes out whatever drawing is still buffered (a progress update, say).
void con_flush();

// True when what is drawn reaches a terminal: the screen has been drawn on a
// real terminal. False in a pipe and in the virtual console.
bool con_screen_shown();

// Leaves the terminal as it was found: what is drawn stays, colours are reset,
// wrapping is back on, the cursor is visible and below the last message, the
// keys typed ahead are discarded and the terminal's modes are those found at
// the start. Safe to call more than once; no cell call may follow. Does
// nothing when nothing was ever drawn or read.
void con_leave();

// From now on the terminal's signal keys (Ctrl-C) send signals again, echo
// staying off, and SIGINT or SIGTERM no longer end the program: each stores its
// number in *stop (a flag the patch scan checks between blocks). The terminal is
// still restored at every exit.
void con_catch_interrupts(volatile std::sig_atomic_t* stop);
