// The line input field.
#pragma once

#include <cstdint>

// Reads one line into `buffer` (at most size - 1 characters) while echoing it
// in (fg, bg) in the cells of columns left..right-1 of rows top..bottom-1,
// row after row; Backspace goes back across row ends, extended keys are
// ignored, Enter ends the input and fills buffer[count] .. buffer[size - 1]
// with NUL. Bytes from index `size` on are never touched. Returns size - 1,
// or -1 when the keys end first (the buffer then holds what was stored).
// The caller guarantees size >= 1 and a buffer of at least `size` bytes.
int16_t con_field(int16_t size, uint8_t* buffer, uint8_t left, uint8_t top, uint8_t right,
                  uint8_t bottom, uint8_t fg, uint8_t bg);
