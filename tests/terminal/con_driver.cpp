// A test-only program for the terminal tests: draws a screen with frames,
// colours and glyph samples through the kit, reads one field and prints the
// typed bytes in hex at (10, 17), e.g. "KEYS 8F A0 3F\n". Refuses a small
// screen and reports the end of the keys as the patchers do.
#include <poll.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "conkit/cells.h"
#include "conkit/draw.h"
#include "conkit/field.h"
#include "conkit/terminal_testing.h"

namespace {

// The codes 01h-1Fh: the PC's pictures.
std::array<uint8_t, 32> control_samples() {
  std::array<uint8_t, 32> text{};
  for (uint8_t code = 1; code < 0x20; ++code)
    text[code - 1] = code;
  return text;
}

// Box drawing, shades, Cyrillic, the no-break space (between bars) and 7Fh.
constexpr uint8_t other_samples[] = {0xC9, 0xCD, 0xBB, 0xBA, 0xC8, 0xBC, 0xDA, 0xC4, 0xBF, 0xB3,
                                     0xC0, 0xD9, 0xB0, 0xB1, 0xB2, 0xDB, ' ',  0x80, 0x81, 0x82,
                                     0x9F, 0xA0, 0xA1, 0xAF, 0xE0, 0xE1, 0xEF, 0xF0, 0xF1, 0xFC,
                                     0xFE, ' ',  '|',  0xFF, '|',  ' ',  0x7F, 0};

constexpr uint8_t prompt[] = "TYPE:";
constexpr uint8_t waiting[] = "WAITING";
constexpr uint8_t bottom_row[] = "BOTTOM ROW";

void draw_screen() {
  con_blank(0, 0, 79, 24, 0);
  con_text(control_samples().data(), 2, 1, 14, 1);
  con_text(other_samples, 2, 2, 10, 0);
  con_locate(2, 3);
  con_put(0, 4, 15);  // code 00h: a blank, red on white
  con_locate(3, 3);
  con_put(0x0D, 4, 15);  // a carriage return's glyph, not a line end
  con_text(bottom_row, 0, 24, 15, 4);
  con_locate(79, 24);
  con_put('Z', 15, 4);  // the last cell: nothing scrolls
  con_frame(10, 5, 70, 15, 1, 4, 15);
  con_text(prompt, 12, 6, 4, 15);
  con_frame(50, 9, 65, 13, 2, 15, 3);
  con_text(waiting, 53, 11, 15, 3);
}

// With CON_DRIVER_WINCH naming a file: once that file exists, the first key
// wait with no key at hand removes it and raises SIGWINCH just before it
// waits, as a resize that comes at the worst moment would.
void raise_resize_before_wait(int keyboard) {
  const char* trigger = std::getenv("CON_DRIVER_WINCH");
  if (trigger == nullptr || access(trigger, F_OK) != 0) return;
  pollfd ready{keyboard, POLLIN, 0};
  if (poll(&ready, 1, 0) != 0) return;
  if (unlink(trigger) == 0) raise(SIGWINCH);
}

std::string hex_line(const uint8_t* bytes) {
  constexpr const char* digits = "0123456789ABCDEF";
  std::string line = "KEYS";
  for (const uint8_t* p = bytes; *p != 0; ++p) {
    line += ' ';
    line += digits[*p >> 4];
    line += digits[*p & 15];
  }
  return line + "\n";
}

}  // namespace

int main() {
  tty_testing_before_wait = raise_resize_before_wait;
  if (!con_start()) return 4;
  if (!con_screen_fits(80, 24)) {
    con_message("The screen must be at least 80x24.\n");
    return 3;
  }
  con_set_leave_cell(0, 17);
  draw_screen();
  std::array<uint8_t, 20> typed{};
  const int16_t read =
      con_field(static_cast<int16_t>(typed.size()), typed.data(), 12, 7, 32, 8, 4, 15);
  con_locate(10, 17);
  if (read < 0) {
    con_message("Keyboard input ended.\n");
    return 3;
  }
  con_message(hex_line(typed.data()));
  return 0;
}
