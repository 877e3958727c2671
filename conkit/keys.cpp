/*
 * Turns the bytes at the front of a terminal read into one key value and the number of bytes it
 * used up. decode_key chooses by the first byte: Esc leads to the escape decoders, an ASCII byte
 * or a byte in code page 866 is a key by itself, and the rest is read as UTF-8. No state is kept
 * between calls: after an incomplete result the caller passes the same bytes again with more
 * behind them. When no more may come, each path gives a complete key.
 */
#include "conkit/keys.h"

#include <array>

#include "conkit/cells.h"

namespace {

constexpr uint8_t esc = 0x1B;

// Longest escape sequence taken as one key; anything longer is cut there.
constexpr size_t max_sequence = 32;

// The final letter of CSI and SS3 sequences (modifier parameters ignored).
struct LetterKey {
  uint8_t letter;
  ScanCode scan;
};
constexpr std::array<LetterKey, 10> letter_keys = {{
    {'A', ScanCode::up},
    {'B', ScanCode::down},
    {'C', ScanCode::right},
    {'D', ScanCode::left},
    {'H', ScanCode::home},
    {'F', ScanCode::end},
    {'P', ScanCode::f1},
    {'Q', ScanCode::f2},
    {'R', ScanCode::f3},
    {'S', ScanCode::f4},
}};

// The first parameter of CSI n ~, indexed by n (none where unused).
constexpr std::array<ScanCode, 25> tilde_keys = {
    ScanCode::none,    ScanCode::home,      ScanCode::insert, ScanCode::del, ScanCode::end,
    ScanCode::page_up, ScanCode::page_down, ScanCode::home,   ScanCode::end, ScanCode::none,
    ScanCode::none,    ScanCode::f1,        ScanCode::f2,     ScanCode::f3,  ScanCode::f4,
    ScanCode::f5,      ScanCode::none,      ScanCode::f6,     ScanCode::f7,  ScanCode::f8,
    ScanCode::f9,      ScanCode::f10,       ScanCode::none,   ScanCode::f11, ScanCode::f12,
};
// Ties entries to their index, since one missing or extra entry would shift the keys after it.
static_assert(tilde_keys[3] == ScanCode::del && tilde_keys[11] == ScanCode::f1);
static_assert(tilde_keys[21] == ScanCode::f10 && tilde_keys[24] == ScanCode::f12);

constexpr KeyDecode need_more() {
  return KeyDecode{false, 0, 0};
}

constexpr KeyDecode key_of(uint16_t key, size_t used) {
  return KeyDecode{true, key, used};
}

constexpr KeyDecode extended_of(ScanCode scan, size_t used) {
  return key_of(extended_key(scan), used);
}

// What stands where the bytes run out: wait for more, or an unknown key.
constexpr KeyDecode cut_short(bool more_may_come, size_t used) {
  return more_may_come ? need_more() : extended_of(ScanCode::none, used);
}

ScanCode letter_scan(uint8_t letter) {
  for (const LetterKey& entry : letter_keys)
    if (entry.letter == letter) return entry.scan;
  return ScanCode::none;
}

bool in_range(uint8_t byte, uint8_t low, uint8_t high) {
  return byte >= low && byte <= high;
}

// Needs the test for 0, or a NUL byte would become Backspace on a terminal without an erase
// character. A line feed stays 10 and is not Enter.
uint16_t single_byte_key(uint8_t byte, uint8_t erase) {
  if ((erase != 0 && byte == erase) || byte == 0x7F) return con_backspace;
  if (byte == '\r') return con_enter;
  return byte;  // 0 itself is an extended key without a scan code
}

// The first parameter of a CSI sequence's parameter bytes, or -1 when it is
// not a plain number (a private marker such as '<' or '?').
int first_parameter(std::span<const uint8_t> parameters) {
  // Stays 0 for an empty list, so ESC [ A passes as a number and its letter decides.
  int value = 0;
  for (const uint8_t byte : parameters) {
    // Drops the modifiers: "3;5" gives 3, so Delete with a modifier is still Delete.
    if (byte == ';') break;
    if (!in_range(byte, '0', '9')) return -1;
    value = value * 10 + (byte - '0');
    // Checked at each digit, so value never exceeds 9999 and a long run of digits cannot overflow.
    if (value > 999) return -1;
  }
  return value;
}

ScanCode csi_scan(std::span<const uint8_t> parameters, bool has_intermediates, uint8_t final) {
  if (has_intermediates) return ScanCode::none;
  const int number = first_parameter(parameters);
  if (number < 0) return ScanCode::none;
  // The size check matters because numbers up to 999 arrive here: a stray 201~ gives none instead
  // of an index past the table.
  if (final == '~')
    return static_cast<size_t>(number) < tilde_keys.size() ? tilde_keys[static_cast<size_t>(number)]
                                                           : ScanCode::none;
  return letter_scan(final);
}

// ESC [ [ A-E: the Linux console's F1-F5.
KeyDecode decode_linux_function(std::span<const uint8_t> bytes, bool more_may_come) {
  if (bytes.size() < 4) return cut_short(more_may_come, bytes.size());
  const uint8_t letter = bytes[3];
  if (!in_range(letter, 'A', 'E')) return extended_of(ScanCode::none, 4);
  // Relies on F1 to F5 having consecutive scan codes: 'E' is 3Bh + 4 = 3Fh, F5.
  return extended_of(static_cast<ScanCode>(static_cast<uint8_t>(ScanCode::f1) + (letter - 'A')), 4);
}

// ESC [ parameters intermediates final.
KeyDecode decode_csi(std::span<const uint8_t> bytes, bool more_may_come) {
  // Must come first: '[' also counts as a final byte, so the letter after it would be left over as
  // a typed key.
  if (bytes.size() > 2 && bytes[2] == '[') return decode_linux_function(bytes, more_may_come);
  size_t index = 2;
  while (index < bytes.size() && index < max_sequence && in_range(bytes[index], 0x30, 0x3F))
    ++index;
  const size_t parameters_end = index;
  while (index < bytes.size() && index < max_sequence && in_range(bytes[index], 0x20, 0x2F))
    ++index;
  // Tested before the end of the bytes, so an overlong sequence is given up at 32 bytes instead of
  // asking for more.
  if (index >= max_sequence) return extended_of(ScanCode::none, index);
  if (index == bytes.size()) return cut_short(more_may_come, index);
  const uint8_t final = bytes[index];
  // The offending byte is not counted as used, so it can start the next key; at least ESC [ is
  // consumed.
  if (!in_range(final, 0x40, 0x7E)) return extended_of(ScanCode::none, index);
  const ScanCode scan =
      csi_scan(bytes.subspan(2, parameters_end - 2), index != parameters_end, final);
  // ESC [ 3 ~ stops at index 3 with parameter "3", giving Delete and 4 bytes used.
  return extended_of(scan, index + 1);
}

// ESC O (modifier digits) final.
KeyDecode decode_ss3(std::span<const uint8_t> bytes, bool more_may_come) {
  // The digits are skipped unread: ESC O 5 P is F1, 4 bytes used.
  size_t index = 2;
  while (index < bytes.size() && index < max_sequence && in_range(bytes[index], 0x30, 0x3F))
    ++index;
  if (index >= max_sequence) return extended_of(ScanCode::none, index);
  if (index == bytes.size()) return cut_short(more_may_come, index);
  const uint8_t final = bytes[index];
  if (!in_range(final, 0x40, 0x7E)) return extended_of(ScanCode::none, index);
  return extended_of(letter_scan(final), index + 1);
}

KeyDecode decode_escape(std::span<const uint8_t> bytes, bool more_may_come, uint8_t erase,
                        Charset charset) {
  // Only the caller's timeout separates the Esc key from the start of a sequence.
  if (bytes.size() == 1) return more_may_come ? need_more() : key_of(esc, 1);
  const uint8_t second = bytes[1];
  if (second == '[') return decode_csi(bytes, more_may_come);
  if (second == 'O') return decode_ss3(bytes, more_may_come);
  if (second == esc) return key_of(esc, 1);  // the first Esc stood alone
  // Esc before another key: the Alt form of that key, which the PC lacks.
  const KeyDecode inner = decode_key(bytes.subspan(1), more_may_come, erase, charset);
  if (!inner.complete) return inner;
  // Counts the Esc too: ESC a uses 2 bytes, and the 'a' is swallowed, not delivered as a
  // character. The recursion is one level deep, as a second Esc has already returned.
  return extended_of(ScanCode::none, 1 + inner.used);
}

KeyDecode decode_utf8(std::span<const uint8_t> bytes, bool more_may_come) {
  const Utf8Char decoded = utf8_decode(bytes);
  if (decoded.status == Utf8Status::cut_short) return cut_short(more_may_come, decoded.length);
  if (decoded.status == Utf8Status::invalid) return extended_of(ScanCode::none, decoded.length);
  // A negative code means the character is not in code page 866; it still uses up its bytes, as an
  // unknown key.
  const int16_t code = cp866_from_char(decoded.ch);
  if (code < 0) return extended_of(ScanCode::none, decoded.length);
  return key_of(static_cast<uint16_t>(code), decoded.length);
}

}  // namespace

KeyDecode decode_key(std::span<const uint8_t> bytes, bool more_may_come, uint8_t erase,
                     Charset charset) {
  const uint8_t first = bytes[0];
  if (first == esc) return decode_escape(bytes, more_may_come, erase, charset);
  // Esc has been handled above, so escape sequences work in both character sets. In UTF-8 a byte
  // from 80h up is never compared with the erase character.
  if (first < 0x80 || charset == Charset::cp866) return key_of(single_byte_key(first, erase), 1);
  return decode_utf8(bytes, more_may_come);
}
