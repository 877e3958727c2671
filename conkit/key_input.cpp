// Key reading: raw terminal bytes decoded into PC key values, keys typed
// ahead discarded before every read, a bracketed paste taken as keys in
// order, and a piped keyboard read byte for byte. Every wait lets a window
// change or a continue redraw the screen first, without a gap in which such
// a signal could be missed: the signals are blocked between the check and
// the wait, which unblocks them atomically.
#include <poll.h>
#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "conkit/keys.h"
#include "conkit/terminal_state.h"
#include "conkit/terminal_testing.h"
#include "fileio/fileio.h"

TtyHook tty_testing_before_wait = nullptr;

namespace tty {

namespace {

// How long the bytes of one key may be apart: a lone Esc is told from the
// start of an escape sequence by nothing following within this time.
constexpr int key_gap_ms = 50;

// The marks around a bracketed paste.
constexpr std::string_view paste_start = "\x1b[200~";
constexpr std::string_view paste_end = "\x1b[201~";

// The bytes of a paste read but not yet taken as keys.
struct Paste {
  bool active = false;  // the start mark has come, the end mark not yet
  bool after_cr = false;
  std::array<uint8_t, 256> bytes{};
  size_t used = 0;
};
Paste paste;

enum class Wait : uint8_t { ready, timed_out, failed };

// Waits until the keyboard has a byte, redrawing first if a signal asked for
// it. `timeout_ms` -1 waits for ever.
Wait wait_for_key(int timeout_ms) {
  for (;;) {
    sigset_t previous;
    // Should the mask not change, a plain wait still works, with the small
    // gap that the mask closes.
    const bool blocked = block_redraw_signals(previous);
    redraw_if_wanted();
    if (tty_testing_before_wait != nullptr) tty_testing_before_wait(terminal.keyboard);
    pollfd wait{terminal.keyboard, POLLIN, 0};
    timespec gap{0, static_cast<long>(timeout_ms) * 1'000'000};
    const int ready =
        ppoll(&wait, 1, timeout_ms < 0 ? nullptr : &gap, blocked ? &previous : nullptr);
    const int error = errno;
    if (blocked) restore_mask(previous);
    if (ready > 0) return Wait::ready;
    if (ready == 0) return Wait::timed_out;
    if (error != EINTR && error != EAGAIN) return Wait::failed;
  }
}

// Reads what the keyboard has into `room`: the count, or 0 when no key can
// come any more (the end of the input, or EIO after a hang-up).
size_t read_keys(std::span<uint8_t> room) {
  for (;;) {
    if (wait_for_key(-1) != Wait::ready) return 0;
    const ssize_t got = read_some(terminal.keyboard, room);
    if (got > 0) return static_cast<size_t>(got);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return 0;
  }
}

bool starts_with(std::span<const uint8_t> bytes, std::string_view text) {
  return bytes.size() >= text.size() && std::memcmp(bytes.data(), text.data(), text.size()) == 0;
}

// True while `bytes` may still grow into `text`.
bool prefix_of(std::span<const uint8_t> bytes, std::string_view text) {
  return bytes.size() < text.size() && std::memcmp(bytes.data(), text.data(), bytes.size()) == 0;
}

void drop_paste_bytes(size_t count) {
  std::memmove(paste.bytes.data(), paste.bytes.data() + count, paste.used - count);
  paste.used -= count;
}

// Decodes the pasted character at the start of `bytes` as if it were typed;
// not complete while more of it must be read. A line end pasted as CR LF, or
// LF alone, is one Enter.
KeyDecode paste_character(std::span<const uint8_t> bytes) {
  const uint8_t first = bytes[0];
  if (first == '\n') {
    const bool after_cr = paste.after_cr;
    paste.after_cr = false;
    return KeyDecode{true, after_cr ? uint16_t{0} : uint16_t{con_enter}, 1};
  }
  paste.after_cr = first == '\r';
  if (first == 0x1B) return KeyDecode{true, 0x1B, 1};
  return decode_key(bytes, true, terminal.erase, terminal.charset);
}

// The next key of the paste under way, or con_keys_ended. Ends the paste at
// its end mark, dropping what came after it in the same read as type-ahead.
uint16_t paste_key() {
  for (;;) {
    const std::span<const uint8_t> bytes(paste.bytes.data(), paste.used);
    if (!bytes.empty()) {
      if (starts_with(bytes, paste_end)) {
        paste = Paste{};
        return 0;  // an extended key without a scan code: changes nothing
      }
      if (!prefix_of(bytes, paste_end)) {
        const KeyDecode decoded = paste_character(bytes);
        if (decoded.complete) {
          drop_paste_bytes(decoded.used);
          return decoded.key;
        }
      }
    }
    if (paste.used == paste.bytes.size()) {
      drop_paste_bytes(1);  // a character longer than any: pass over its first byte
      continue;
    }
    const size_t got = read_keys(std::span(paste.bytes).subspan(paste.used));
    if (got == 0) return con_keys_ended;
    paste.used += got;
  }
}

// Starts a paste with the bytes that followed its start mark.
uint16_t begin_paste(std::span<const uint8_t> rest) {
  paste = Paste{};
  paste.active = true;
  const size_t kept = std::min(rest.size(), paste.bytes.size());
  std::copy_n(rest.begin(), kept, paste.bytes.begin());
  paste.used = kept;
  return paste_key();
}

// A keyboard that is not a terminal: every byte is a key, 0 and one more byte
// an extended key with that scan code. Nothing is discarded.
bool piped_byte(uint8_t& byte) {
  return read_keys(std::span(&byte, 1)) == 1;
}

uint16_t piped_key() {
  write_out();
  uint8_t first = 0;
  if (!piped_byte(first)) return con_keys_ended;
  if (first != 0) return first;
  uint8_t scan = 0;
  if (!piped_byte(scan)) return con_keys_ended;
  return static_cast<uint16_t>(scan << 8);
}

uint16_t terminal_key() {
  enter_raw();
  if (paste.active) return paste_key();
  // The keys typed ahead are discarded; a terminal that cannot do that is
  // gone.
  if (tcflush(terminal.keyboard, TCIFLUSH) != 0) return con_keys_ended;
  write_out();
  std::array<uint8_t, 64> bytes{};
  size_t have = 0;
  for (;;) {
    if (have > 0) {
      const Wait waited = wait_for_key(key_gap_ms);
      if (waited == Wait::failed) return con_keys_ended;
      if (waited == Wait::timed_out)
        return decode_key(std::span(bytes).first(have), false, terminal.erase, terminal.charset)
            .key;
    }
    const size_t got = read_keys(std::span(bytes).subspan(have));
    if (got == 0) return con_keys_ended;
    have += got;
    const std::span<const uint8_t> read(bytes.data(), have);
    if (starts_with(read, paste_start)) return begin_paste(read.subspan(paste_start.size()));
    if (prefix_of(read, paste_start) && have < bytes.size()) continue;
    const KeyDecode decoded =
        decode_key(read, have < bytes.size(), terminal.erase, terminal.charset);
    // What follows the key in `bytes` is type-ahead, dropped like the rest.
    if (decoded.complete) return decoded.key;
  }
}

}  // namespace

}  // namespace tty

uint16_t con_key() {
  tty::start();
  if (!tty::terminal.keys_are_tty) return tty::piped_key();
  return tty::terminal_key();
}
