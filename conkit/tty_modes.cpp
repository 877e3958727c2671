// Terminal modes and signals: where the drawing and the keys go, raw mode,
// and the way back to the terminal as it was found on every way out (normal
// exit, con_leave, and the signals that end or stop the program).
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "conkit/terminal_state.h"

namespace tty {

Terminal terminal;

namespace {

// The signals that restore the terminal and then end the program as they
// would have (SIGINT and SIGTERM only stop the scan while it is caught).
constexpr std::array<int, 5> ending_signals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

// ---- Pieces safe in signal handlers ----

// Writes with plain write(2) calls: safe in a handler. Failures are dropped:
// the program is ending or stopping, with nowhere to report them.
void write_raw(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t put = write(terminal.screen, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    bytes = bytes.subspan(static_cast<size_t>(put));
  }
}

// Default colours, autowrap on, bracketed paste off, cursor visible, and the
// cursor below the drawing. The drawing itself stays.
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
  terminal.screen_modes_set = 0;
}

// The modes found at the start, and the keys typed ahead discarded, so that
// nothing typed while the program was busy reaches the shell afterwards.
void restore_keyboard_modes() {
  if (terminal.in_raw == 0) return;
  // Nothing is left to do when these fail: the terminal is gone.
  static_cast<void>(tcflush(terminal.keyboard, TCIFLUSH));
  if (tcsetattr(terminal.keyboard, TCSANOW, &terminal.saved) == 0) terminal.in_raw = 0;
}

void enter_raw_again() {
  if (terminal.raw_known == 0 || terminal.in_raw != 0) return;
  const termios& modes = terminal.signal_keys != 0 ? terminal.raw_signals : terminal.raw_quiet;
  if (tcsetattr(terminal.keyboard, TCSANOW, &modes) == 0) terminal.in_raw = 1;
}

// Ends the program by `signal_number` with its default action.
void die_by(int signal_number) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal_number);
}

bool install(int signal_number, void (*handler)(int));

void on_ending_signal(int signal_number) {
  const int saved_errno = errno;
  if ((signal_number == SIGINT || signal_number == SIGTERM) && terminal.catch_interrupts != 0) {
    terminal.stop_signal = signal_number;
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
  // Put back after the default action that stopped us; it was installed at
  // the start, so this cannot fail for a reason that the start did not see.
  static_cast<void>(install(signal_number, on_stop_signal));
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

bool install(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  if (sigemptyset(&action.sa_mask) != 0) return false;
  action.sa_flags = SA_RESTART;
  return sigaction(signal_number, &action, nullptr) == 0;
}

// Installs `handler` unless the signal was ignored when the program started
// (as nohup and background jobs arrange): such a signal stays ignored.
bool install_unless_ignored(int signal_number, void (*handler)(int)) {
  struct sigaction previous {};
  if (sigaction(signal_number, nullptr, &previous) != 0) return false;
  if (previous.sa_handler == SIG_IGN) return true;
  return install(signal_number, handler);
}

bool install_handlers() {
  for (const int signal_number : ending_signals)
    if (!install_unless_ignored(signal_number, on_ending_signal)) return false;
  return install_unless_ignored(SIGTSTP, on_stop_signal) && install(SIGCONT, on_continue) &&
         install(SIGWINCH, on_resize);
}

// The terminal to draw on when standard output is not one but the keys come
// from one: the controlling terminal. -1 when there is none to be had.
int open_own_screen() {
  int fd = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0 && isatty(fd) == 1) return fd;
  if (fd >= 0) close(fd);
  const char* name = ttyname(terminal.keyboard);
  if (name == nullptr) return -1;
  fd = open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
  return fd;
}

void choose_screen() {
  terminal.keys_are_tty = isatty(terminal.keyboard) == 1;
  terminal.messages_plain = isatty(STDOUT_FILENO) != 1;
  terminal.screen = STDOUT_FILENO;
  terminal.screen_is_tty = !terminal.messages_plain;
  if (terminal.screen_is_tty || !terminal.keys_are_tty) return;
  const int own_screen = open_own_screen();
  if (own_screen < 0) return;
  terminal.screen = own_screen;
  terminal.screen_is_tty = true;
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

}  // namespace

void start() {
  if (terminal.started) return;
  terminal.started = true;
  terminal.charset = charset_of(locale_coding());
  choose_screen();
  if (!terminal.screen_is_tty && !terminal.keys_are_tty) return;
  // Without its restore on every way out the terminal must not be touched.
  if (std::atexit(leave) != 0 || !install_handlers()) {
    terminal.start_failed = true;
    terminal.screen_is_tty = false;
    terminal.keys_are_tty = false;
  }
}

// Raw mode for the keyboard, when it is a terminal. The modes found are kept
// for every restore.
void enter_raw() {
  if (!terminal.keys_are_tty || terminal.in_raw != 0) return;
  if (terminal.raw_known == 0) {
    if (tcgetattr(terminal.keyboard, &terminal.saved) != 0) {
      terminal.keys_are_tty = false;
      return;
    }
    const cc_t erase = terminal.saved.c_cc[VERASE];
    terminal.erase = erase == _POSIX_VDISABLE ? 0 : static_cast<uint8_t>(erase);
    terminal.raw_quiet = make_raw(terminal.saved, false);
    terminal.raw_signals = make_raw(terminal.saved, true);
    terminal.raw_known = 1;
  }
  enter_raw_again();
}

void leave() {
  if (terminal.finished != 0) return;
  if (terminal.drawn) write_out();
  restore_screen_modes();
  restore_keyboard_modes();
  terminal.finished = 1;
}

bool block_redraw_signals(sigset_t& previous) {
  sigset_t set;
  if (sigemptyset(&set) != 0) return false;
  for (const int signal_number : {SIGWINCH, SIGCONT, SIGTSTP})
    if (sigaddset(&set, signal_number) != 0) return false;
  return sigprocmask(SIG_BLOCK, &set, &previous) == 0;
}

void restore_mask(const sigset_t& previous) {
  // Puts back a mask that sigprocmask itself gave: it cannot be refused.
  static_cast<void>(sigprocmask(SIG_SETMASK, &previous, nullptr));
}

}  // namespace tty

using tty::terminal;

bool con_start() {
  tty::start();
  return !terminal.start_failed;
}

void con_leave() {
  if (terminal.started) tty::leave();
}

void con_set_leave_cell(uint8_t col, uint8_t row) {
  terminal.leave_col = col;
  terminal.leave_row = row;
  if (terminal.drawn) tty::update_leave_position();
}

const volatile std::sig_atomic_t* con_catch_interrupts() {
  tty::start();
  if (!tty::install_unless_ignored(SIGINT, tty::on_ending_signal) ||
      !tty::install_unless_ignored(SIGTERM, tty::on_ending_signal))
    return nullptr;
  terminal.catch_interrupts = 1;
  terminal.signal_keys = 1;
  if (terminal.in_raw != 0) {
    terminal.in_raw = 0;
    tty::enter_raw();
  }
  return &terminal.stop_signal;
}
