#include "conkit/field.h"

#include "conkit/cells.h"

namespace {

constexpr uint8_t key_extended = 0;

// The edit state of one call. Invariant, with W = right - left:
// count = (y - top) * W + (x - left); y reaches bottom only with x = left,
// once the last cell of row bottom - 1 has been filled.
struct Field {
  int16_t size;
  uint8_t* buffer;
  uint8_t left, top, right, bottom;
  uint8_t fg, bg;
  uint8_t x, y;
  int16_t count;
};

// Puts the cursor on the next cell to fill, or just right of the field's last
// row once every cell is filled, and blanks the cell under it.
void place_cursor(const Field& f) {
  if (f.y == f.bottom) {
    con_locate(f.right, static_cast<uint8_t>(f.bottom - 1));
  } else {
    con_locate(f.x, f.y);
  }
  con_put(con_blank_code, f.fg, f.bg);
}

// Enter: NUL from buffer[count] up to buffer[size - 1].
void finish(const Field& f) {
  const auto last = static_cast<int16_t>(f.size - 1);
  for (int16_t i = f.count; i <= last; ++i)
    f.buffer[i] = 0;
}

// Moves back one cell and blanks it; the cursor rests on it.
void step_back(Field& f) {
  --f.count;
  con_locate(f.x, f.y);
  con_put(con_blank_code, f.fg, f.bg);
  f.buffer[f.count] = 0;
}

// Backspace: erases the last character, across a row end if need be. The
// cursor cell is blanked again first, as it always is.
void erase(Field& f) {
  if (f.y != f.bottom) con_put(con_blank_code, f.fg, f.bg);
  f.buffer[f.count] = 0;
  if (f.count == 0 || (f.x == f.left && f.y == f.top)) return;
  if (f.x == f.left && f.y > f.top) {
    f.x = static_cast<uint8_t>(f.right - 1);
    --f.y;
    step_back(f);
  } else if (f.x > f.left) {
    --f.x;
    step_back(f);
  }
}

// Any other byte: stored and shown where the field has room. Returns true
// when it was taken (the cursor then moves on), false when it was dropped.
bool take(Field& f, uint8_t byte) {
  const auto last = static_cast<int16_t>(f.size - 1);
  if (!(f.count < last && f.x < f.right && f.y < f.bottom)) return false;
  f.buffer[f.count] = byte;
  con_put(byte, f.fg, f.bg);
  ++f.count;
  if (f.x == static_cast<uint8_t>(f.right - 1)) {
    f.x = f.left;
    ++f.y;
  } else {
    ++f.x;
  }
  return true;
}

}  // namespace

int16_t con_field(int16_t size, uint8_t* buffer, uint8_t left, uint8_t top, uint8_t right,
                  uint8_t bottom, uint8_t fg, uint8_t bg) {
  Field f{size, buffer, left, top, right, bottom, fg, bg, left, top, 0};
  for (;;) {
    place_cursor(f);
    bool taken = false;
    while (!taken) {
      const uint16_t key = con_key();
      if (key == con_keys_ended) return -1;
      const auto byte = static_cast<uint8_t>(key & 0xFFu);
      if (byte == key_extended) continue;
      if (byte == con_enter) {
        finish(f);
        return static_cast<int16_t>(size - 1);
      }
      if (byte == con_backspace) {
        erase(f);
        continue;
      }
      taken = take(f, byte);
    }
  }
}
