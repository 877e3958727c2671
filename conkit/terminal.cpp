// The cell calls on a real terminal. The screen is an 80 x 25 shadow grid drawn
// with escape sequences through one output buffer; keys are read in raw mode
// and decoded into PC key values. The terminal is left as it was found on
// every way out: normal exit, the key-ended and size paths, and the signals
// that end or stop the program.
//
// All state lives in `terminal` below. Signal handlers touch only its
// sig_atomic_t flags and the saved terminal modes, and call only tcsetattr,
// write, sigaction, sigprocmask and raise.
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "conkit/cells.h"
#include "fileio/fileio.h"
#include "conkit/keys.h"
#include "conkit/screen_out.h"

namespace {

constexpr int keyboard = STDIN_FILENO;
constexpr int screen = STDOUT_FILENO;

// How long the bytes of one key may be apart: a lone Esc is told from the
// start of an escape sequence by nothing following within this time.
constexpr int key_gap_ms = 50;

// Big enough for a whole redraw, so that it goes out in one write.
constexpr size_t output_capacity = size_t{1} << 16;
static_assert(output_capacity >= max_screen_bytes);

constexpr uint8_t min_columns = 80;
constexpr uint8_t min_rows = 24;

// Where "Keyboard input ended." goes once the screen has been drawn.
constexpr uint8_t ended_col = 10;
constexpr uint8_t ended_row = 17;

// Where the cursor is left when the run ends with no message after the
// drawing: the start of the message row below the form.
constexpr uint8_t leave_col = 0;
constexpr uint8_t leave_row = 17;

struct Terminal {
  bool started = false;
  bool screen_is_tty = false;
  bool keys_are_tty = false;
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
  Pen pen;
  std::array<uint8_t, output_capacity> output{};
  size_t output_used = 0;

  // The keyboard.
  termios saved{};
  termios raw{};
  uint8_t erase = 0;
  bool signal_keys = false;
  volatile std::sig_atomic_t* stop = nullptr;

  // Shared with the signal handlers.
  volatile std::sig_atomic_t raw_known = 0;  // `saved` and `raw` are set
  volatile std::sig_atomic_t in_raw = 0;
  volatile std::sig_atomic_t screen_modes_set = 0;  // autowrap off and colours set
  volatile std::sig_atomic_t leave_at_col = -1;     // cursor cell when leaving, -1 none
  volatile std::sig_atomic_t leave_at_row = -1;
  volatile std::sig_atomic_t redraw_wanted = 0;
  volatile std::sig_atomic_t finished = 0;  // left for good: handlers do nothing more
};

Terminal terminal;

// ---- Pieces safe in signal handlers ----

// Writes with plain write(2) calls: safe in a handler. Failures are dropped:
// the program is ending or stopping, with nowhere to report them.
void write_raw(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t put = write(screen, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    bytes = bytes.subspan(static_cast<size_t>(put));
  }
}

// Default colours, autowrap on, cursor visible, and the cursor below the
// drawing. The drawing itself stays.
void restore_screen_modes() {
  if (terminal.screen_modes_set == 0) return;
  std::array<uint8_t, max_move_bytes + restore_sequence.size()> bytes{};
  size_t count = 0;
  const auto col = terminal.leave_at_col;
  const auto row = terminal.leave_at_row;
  if (col >= 0 && row >= 0) {
    // A pen of its own: move_bytes is a pure function, safe in a handler.
    Pen unknown;
    count = move_bytes(bytes, unknown, static_cast<uint8_t>(col), static_cast<uint8_t>(row));
  }
  for (const char c : restore_sequence)
    bytes[count++] = static_cast<uint8_t>(c);
  write_raw(std::span(bytes).first(count));
}

void restore_keyboard_modes() {
  if (terminal.in_raw == 0) return;
  if (tcsetattr(keyboard, TCSANOW, &terminal.saved) == 0) terminal.in_raw = 0;
}

void enter_raw_again() {
  if (terminal.raw_known == 0 || terminal.in_raw != 0) return;
  if (tcsetattr(keyboard, TCSANOW, &terminal.raw) == 0) terminal.in_raw = 1;
}

// Ends the program by `signal_number` with its default action.
void die_by(int signal_number) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
  raise(signal_number);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void install(int signal_number, void (*handler)(int));

void on_ending_signal(int signal_number) {
  const int saved_errno = errno;
  if ((signal_number == SIGINT || signal_number == SIGTERM) && terminal.stop != nullptr) {
    *terminal.stop = signal_number;
    errno = saved_errno;
    return;
  }
  if (terminal.finished == 0) {
    restore_screen_modes();
    restore_keyboard_modes();
    terminal.finished = 1;
  }
  die_by(signal_number);
  errno = saved_errno;
}

void on_stop_signal(int signal_number) {
  const int saved_errno = errno;
  if (terminal.finished == 0) {
    restore_screen_modes();
    restore_keyboard_modes();
  }
  die_by(signal_number);  // stops here until SIGCONT (an orphaned job does not stop)
  install(signal_number, on_stop_signal);
  if (terminal.finished == 0) {
    enter_raw_again();
    terminal.redraw_wanted = 1;
  }
  errno = saved_errno;
}

void on_continue(int) {
  const int saved_errno = errno;
  if (terminal.finished == 0) {
    // Whoever had the terminal while the program was stopped may have changed
    // its modes: raw mode is set again in any case.
    if (terminal.raw_known != 0) terminal.in_raw = 0;
    enter_raw_again();
    terminal.redraw_wanted = 1;
  }
  errno = saved_errno;
}

void on_resize(int) {
  terminal.redraw_wanted = 1;
}

void install(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(signal_number, &action, nullptr);
}

// Installs `handler` unless the signal was ignored when the program started
// (as nohup and background jobs arrange): such a signal stays ignored.
void install_unless_ignored(int signal_number, void (*handler)(int)) {
  struct sigaction previous {};
  if (sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) return;
  install(signal_number, handler);
}

// ---- Start and leave ----

void leave();

void start() {
  if (terminal.started) return;
  terminal.started = true;
  terminal.screen_is_tty = isatty(screen) == 1;
  terminal.keys_are_tty = isatty(keyboard) == 1;
  terminal.charset = charset_of(locale_coding());
  std::atexit(leave);
  if (!terminal.screen_is_tty && !terminal.keys_are_tty) return;
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
    install_unless_ignored(signal_number, on_ending_signal);
  install_unless_ignored(SIGTSTP, on_stop_signal);
  install(SIGCONT, on_continue);
  install(SIGWINCH, on_resize);
}

termios make_raw(termios modes, bool signal_keys) {
  modes.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | IEXTEN | ISIG);
  if (signal_keys) modes.c_lflag |= ISIG;
  modes.c_iflag &=
      ~static_cast<tcflag_t>(IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT | PARMRK);
  modes.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  modes.c_cflag |= CS8;
  modes.c_cc[VMIN] = 1;
  modes.c_cc[VTIME] = 0;
  return modes;  // c_oflag untouched: "\n" still goes out as CR LF
}

// Raw mode for the keyboard, when it is a terminal. The modes found are kept
// for every restore.
void enter_raw() {
  if (!terminal.keys_are_tty || terminal.in_raw != 0) return;
  if (terminal.raw_known == 0) {
    if (tcgetattr(keyboard, &terminal.saved) != 0) {
      terminal.keys_are_tty = false;
      return;
    }
    const cc_t erase = terminal.saved.c_cc[VERASE];
    terminal.erase = erase == _POSIX_VDISABLE ? 0 : static_cast<uint8_t>(erase);
    terminal.raw = make_raw(terminal.saved, terminal.signal_keys);
    terminal.raw_known = 1;
  }
  enter_raw_again();
}

// ---- Output ----

void flush_output() {
  if (terminal.output_used == 0) return;
  const std::span<const uint8_t> bytes(terminal.output.data(), terminal.output_used);
  terminal.output_used = 0;
  if (terminal.output_failed) return;
  // The terminal is gone or broken: drop further drawing; the next key read
  // sees the end of the input.
  if (!write_all(screen, bytes)) terminal.output_failed = true;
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
    terminal.leave_at_col = leave_col;
    terminal.leave_at_row = leave_row < terminal.rows_shown ? leave_row : terminal.rows_shown - 1;
  } else if (shown(terminal.message_end_col, terminal.message_end_row)) {
    terminal.leave_at_col = terminal.message_end_col;
    terminal.leave_at_row = terminal.message_end_row;
  } else {
    terminal.leave_at_col = -1;  // the message scrolled the screen: the cursor is below it
    terminal.leave_at_row = -1;
  }
}

// The terminal's size, or 0 x 0 when it does not say.
winsize screen_size() {
  winsize size{};
  if (ioctl(screen, TIOCGWINSZ, &size) != 0) return winsize{};
  return size;
}

void take_size(const winsize& size) {
  terminal.columns_shown = size.ws_col == 0 || size.ws_col > con_columns
                               ? con_columns
                               : static_cast<uint8_t>(size.ws_col);
  terminal.rows_shown =
      size.ws_row == 0 || size.ws_row > con_rows ? con_rows : static_cast<uint8_t>(size.ws_row);
}

void leave() {
  if (terminal.finished != 0) return;
  if (terminal.drawn) write_out();
  restore_screen_modes();
  restore_keyboard_modes();
  terminal.finished = 1;
}

[[noreturn]] void refuse_size() {
  constexpr std::string_view text = "The screen must be at least 80x24.\n";
  if (!write_all(screen, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())))
    terminal.output_failed = true;
  std::exit(3);
}

// The first drawing of the run: checks the size, enters raw mode and clears
// the terminal. Nothing before it touches the screen.
void first_drawing() {
  if (terminal.drawn || !terminal.screen_is_tty) return;
  const winsize size = screen_size();
  const bool known = size.ws_col != 0 && size.ws_row != 0;
  if (known && (size.ws_col < min_columns || size.ws_row < min_rows)) refuse_size();
  take_size(size);
  enter_raw();
  terminal.drawn = true;
  commit(clear_bytes(reserve(max_clear_bytes), terminal.pen));
  update_leave_position();
  terminal.screen_modes_set = 1;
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
  flush_output();
}

// ---- Keys ----

[[noreturn]] void keys_ended() {
  if (terminal.drawn) con_locate(ended_col, ended_row);
  con_message("Keyboard input ended.\n");
  std::exit(3);
}

// Waits for a byte when the keyboard was opened non-blocking.
void wait_readable() {
  pollfd wait{keyboard, POLLIN, 0};
  if (poll(&wait, 1, -1) < 0 && errno != EINTR) keys_ended();
}

// Reads one byte of a piped keyboard; its end ends the program.
uint8_t piped_byte() {
  for (;;) {
    uint8_t byte = 0;
    const ssize_t got = read_some(keyboard, std::span(&byte, 1));
    if (got == 1) return byte;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      wait_readable();
      continue;
    }
    keys_ended();
  }
}

// A keyboard that is not a terminal: every byte is a key, 0 and one more byte
// an extended key with that scan code. Nothing is discarded.
uint16_t piped_key() {
  const uint8_t first = piped_byte();
  if (first != 0) return first;
  return static_cast<uint16_t>(piped_byte() << 8);
}

uint16_t terminal_key() {
  enter_raw();
  tcflush(keyboard, TCIFLUSH);  // the keys typed ahead are discarded
  write_out();
  std::array<uint8_t, 64> bytes{};
  size_t have = 0;
  for (;;) {
    redraw_if_wanted();
    pollfd wait{keyboard, POLLIN, 0};
    const int ready = poll(&wait, 1, have == 0 ? -1 : key_gap_ms);
    if (ready < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      keys_ended();
    }
    if (ready == 0)
      return decode_key(std::span(bytes).first(have), false, terminal.erase, terminal.charset).key;
    const ssize_t got = read_some(keyboard, std::span(bytes).subspan(have));
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (got <= 0) keys_ended();  // the end of the input, or EIO after a hang-up
    have += static_cast<size_t>(got);
    const KeyDecode decoded = decode_key(std::span(bytes).first(have), have < bytes.size(),
                                         terminal.erase, terminal.charset);
    // What follows the key in `bytes` is type-ahead, dropped like the rest.
    if (decoded.complete) return decoded.key;
  }
}

// ---- Messages ----

// Queues one byte of a message: its glyph in the terminal's character set, or
// a line end left to the terminal's output processing (CR LF).
void queue_message_byte(uint8_t byte) {
  if (byte == '\n') {
    reserve(1)[0] = '\n';
    commit(1);
    return;
  }
  commit(glyph_bytes(reserve(max_glyph_bytes), byte, terminal.charset));
}

// Records a message byte in the shadow grid as the terminal shows it: white
// on black, a line end going to column 0 of the next row, and with autowrap
// off the last column taking every character past it.
void record_message_byte(uint8_t byte, uint8_t& col, uint8_t& row) {
  if (byte == '\n') {
    col = 0;
    if (row < 255) ++row;
    return;
  }
  if (row < con_rows) terminal.grid[row][col] = ScreenCell{byte, 0x0F};
  if (col + 1 < con_columns) ++col;
}

void message_on_screen(std::string_view text) {
  flush_output();
  uint8_t col = terminal.cursor_col;
  uint8_t row = terminal.cursor_row;
  if (!terminal.located_since_message && terminal.message_since_drawing) {
    col = terminal.message_end_col;
    row = terminal.message_end_row;
  }
  if (shown(col, row)) {
    terminal.pen.col = -1;  // always placed: the cursor may stand elsewhere
    commit(move_bytes(reserve(max_move_bytes), terminal.pen, col, row));
  }
  commit(colour_bytes(reserve(max_sgr_bytes), terminal.pen, 0x0F));
  for (const char c : text) {
    const auto byte = static_cast<uint8_t>(c);
    queue_message_byte(byte);
    record_message_byte(byte, col, row);
  }
  flush_output();
  terminal.pen.col = -1;
  terminal.pen.row = -1;
  terminal.message_end_col = col;
  terminal.message_end_row = row;
  terminal.located_since_message = false;
  terminal.message_since_drawing = true;
  update_leave_position();
}

// Before any drawing: the text in the terminal's character set, where the
// cursor stands.
void message_before_drawing(std::string_view text) {
  for (const char c : text)
    queue_message_byte(static_cast<uint8_t>(c));
  flush_output();
}

}  // namespace

void con_locate(uint8_t col, uint8_t row) {
  start();
  first_drawing();
  terminal.cursor_col = col;
  terminal.cursor_row = row;
  terminal.located_since_message = true;
}

void con_put(uint8_t ch, uint8_t fg, uint8_t bg) {
  start();
  first_drawing();
  const uint8_t col = terminal.cursor_col;
  const uint8_t row = terminal.cursor_row;
  if (col >= con_columns || row >= con_rows) return;
  const ScreenCell cell{ch, con_attribute(fg, bg)};
  terminal.grid[row][col] = cell;
  if (!terminal.drawn || !shown(col, row)) return;
  commit(cell_bytes(reserve(max_cell_bytes), terminal.pen, col, row, cell, terminal.charset));
}

uint16_t con_key() {
  start();
  if (!terminal.keys_are_tty) {
    write_out();
    return piped_key();
  }
  return terminal_key();
}

void con_message(std::string_view text) {
  start();
  if (!terminal.screen_is_tty) {
    flush_output();
    if (!write_all(screen, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())))
      terminal.output_failed = true;
    return;
  }
  if (terminal.drawn)
    message_on_screen(text);
  else
    message_before_drawing(text);
}

void con_flush() {
  start();
  redraw_if_wanted();
  write_out();
}

void con_leave() {
  if (terminal.started) leave();
}

bool con_screen_shown() {
  return terminal.drawn;
}

void con_catch_interrupts(volatile std::sig_atomic_t* stop) {
  start();
  terminal.stop = stop;
  terminal.signal_keys = true;
  install_unless_ignored(SIGINT, on_ending_signal);
  install_unless_ignored(SIGTERM, on_ending_signal);
  if (terminal.raw_known == 0) return;
  terminal.raw.c_lflag |= ISIG;
  if (terminal.in_raw != 0) {
    terminal.in_raw = 0;
    enter_raw_again();
  }
}
