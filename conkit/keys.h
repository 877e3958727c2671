// The key decoder: the bytes a terminal sends for one key press, turned into
// the key value of con_key (the character in the low byte, or 0 in the low byte
// and a PC scan code in the high byte for an extended key).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "conkit/cp866.h"

// PC scan codes of the keys that terminals send as escape sequences.
enum class ScanCode : uint8_t {
  none = 0x00,  // an extended key without a PC counterpart
  f1 = 0x3B,
  f2 = 0x3C,
  f3 = 0x3D,
  f4 = 0x3E,
  f5 = 0x3F,
  f6 = 0x40,
  f7 = 0x41,
  f8 = 0x42,
  f9 = 0x43,
  f10 = 0x44,
  home = 0x47,
  up = 0x48,
  page_up = 0x49,
  left = 0x4B,
  right = 0x4D,
  end = 0x4F,
  down = 0x50,
  page_down = 0x51,
  insert = 0x52,
  del = 0x53,
  f11 = 0x85,
  f12 = 0x86,
};

// The key value of an extended key: 0 in the low byte, the scan code above it.
constexpr uint16_t extended_key(ScanCode scan) {
  return static_cast<uint16_t>(static_cast<uint16_t>(scan) << 8);
}

// One decoding step. `complete` false: the bytes are the start of a longer key
// and more must be read (only when more may still come); then `key` and `used`
// mean nothing.
struct KeyDecode {
  bool complete = false;
  uint16_t key = 0;
  size_t used = 0;
};

// Decodes the key at the start of `bytes` (not empty). `more_may_come` false
// means nothing else arrived in time: a lone Esc is then the key 27 and a cut
// sequence or character is decided on the bytes at hand. `erase` is the
// terminal's erase character (0 for none); it and 7Fh become Backspace (8).
// In UTF-8 a character becomes its code-page-866 byte, or an extended key when
// code page 866 lacks it; in code page 866 each byte is a key. Escape
// sequences become one extended key with the PC scan code (none if unknown).
KeyDecode decode_key(std::span<const uint8_t> bytes, bool more_may_come, uint8_t erase,
                     Charset charset);
