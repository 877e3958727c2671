#include "journal/journal.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "cli/options.h"
#include "cli/values.h"
#include "fileio/fileio.h"

static_assert(sizeof(off_t) == 8, "journal offsets past 2 GiB need a 64-bit off_t");

namespace {

constexpr std::string_view header_head = "patch-undo-journal 1 size ";

// The longest journal line: an offset of 19 digits, two hex strings of
// max_record_bytes bytes, two spaces and the line break.
constexpr size_t max_line = 19 + 2 * (2 * max_record_bytes) + 3;
static_assert(max_line == 150);

constexpr std::array<char, 16> hex_digits = {'0', '1', '2', '3', '4', '5', '6', '7',
                                             '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};

// The changes of a batch whose lines are formatted and written at once.
constexpr size_t journal_slice = 4096;

// The journal is read and the file checked in pieces of this size.
constexpr size_t read_piece = 64 * 1024;

void append_decimal(std::string& out, int64_t value) {
  std::array<char, 24> digits{};
  char* const end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  out.append(digits.data(), end);
}

void append_hex(std::string& out, std::span<const uint8_t> bytes) {
  for (const uint8_t byte : bytes) {
    out += hex_digits[byte >> 4];
    out += hex_digits[byte & 15];
  }
}

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Makes the entry of a newly created `name` durable by syncing its folder. A
// folder that cannot be opened, or a file system that cannot sync one, leaves
// only the file's own data synced; any other failure is returned (errno set).
bool sync_folder_of(const std::string& name) {
  const size_t slash = name.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : name.substr(0, slash));
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return true;
  const bool synced = fsync(fd) == 0 || errno == EINVAL;
  const int saved = errno;
  close(fd);
  errno = saved;
  return synced;
}

}  // namespace

struct JournalSyncer {
  std::mutex mutex;
  std::condition_variable changed;
  bool asked = false;  // a sync is asked for or running
  bool quit = false;
  int result = 0;  // errno of the last sync that failed, until it is taken
  std::thread thread;

  JournalSyncer() = default;
  JournalSyncer(const JournalSyncer&) = delete;
  JournalSyncer& operator=(const JournalSyncer&) = delete;
  // Lets a sync asked for end, then joins the thread.
  ~JournalSyncer() {
    {
      const std::lock_guard lock(mutex);
      quit = true;
    }
    changed.notify_all();
    if (thread.joinable()) thread.join();
  }
};

Journal::Journal() = default;
Journal::~Journal() = default;

namespace {

void sync_loop(JournalSyncer& syncer, int fd) {
  std::unique_lock lock(syncer.mutex);
  for (;;) {
    syncer.changed.wait(lock, [&syncer] { return syncer.asked || syncer.quit; });
    if (!syncer.asked) return;
    lock.unlock();
    const int result = fdatasync(fd) == 0 ? 0 : errno;
    lock.lock();
    if (result != 0 && syncer.result == 0) syncer.result = result;
    syncer.asked = false;
    syncer.changed.notify_all();
  }
}

// Starts the journal's sync thread with every signal blocked in it, so that
// the programs' handlers run on the scan's thread. False when it cannot be
// started: the syncs are then made where they are asked for.
bool start_syncer(Journal& journal) {
  if (journal.syncer != nullptr) return true;
  auto syncer = std::make_unique<JournalSyncer>();
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  if (pthread_sigmask(SIG_BLOCK, &all, &before) != 0) return false;
  bool started = true;
  try {
    syncer->thread = std::thread(sync_loop, std::ref(*syncer), journal.fd);
  } catch (const std::system_error&) {
    started = false;
  }
  // Only the mask as it was: a failure here cannot leave it otherwise.
  static_cast<void>(pthread_sigmask(SIG_SETMASK, &before, nullptr));
  if (started) journal.syncer = std::move(syncer);
  return started;
}

// Waits until the batch taken last is durable. False when its sync, or any
// earlier write or sync, failed (journal.error).
bool journal_durable(void* context) {
  Journal& journal = *static_cast<Journal*>(context);
  if (journal.syncer != nullptr) {
    JournalSyncer& syncer = *journal.syncer;
    std::unique_lock lock(syncer.mutex);
    syncer.changed.wait(lock, [&syncer] { return !syncer.asked; });
    if (syncer.result != 0 && journal.error == 0) journal.error = syncer.result;
    syncer.result = 0;
  }
  return journal.error == 0;
}

bool journal_take(void* context, std::span<const ScanChange> changes) {
  Journal& journal = *static_cast<Journal*>(context);
  // A batch before this one whose sync has not been waited for: its lines
  // come first in the journal either way, but its failure refuses this one.
  if (!journal_durable(context)) return false;
  // The lines go out a slice of the batch at a time, so that their text
  // never needs much memory; one sync makes them all durable.
  bool written = false;
  for (size_t from = 0; from < changes.size(); from += journal_slice) {
    journal.lines.clear();
    append_journal_lines(changes.subspan(from, std::min(journal_slice, changes.size() - from)),
                         journal.lines);
    if (journal.lines.empty()) continue;
    if (!write_all(journal.fd, bytes_of(journal.lines))) {
      journal.error = errno;
      return false;
    }
    written = true;
  }
  if (!written) return true;
  if (start_syncer(journal)) {
    {
      const std::lock_guard lock(journal.syncer->mutex);
      journal.syncer->asked = true;
    }
    journal.syncer->changed.notify_all();
    return true;
  }
  if (fdatasync(journal.fd) != 0) {
    journal.error = errno;
    return false;
  }
  return true;
}

}  // namespace

void append_record(std::string& out, int64_t offset, std::span<const uint8_t> before,
                   std::span<const uint8_t> after) {
  append_decimal(out, offset);
  out += ' ';
  append_hex(out, before);
  out += ' ';
  append_hex(out, after);
  out += '\n';
}

void append_journal_lines(std::span<const ScanChange> changes, std::string& out) {
  std::array<uint8_t, max_record_bytes> before{};
  std::array<uint8_t, max_record_bytes> after{};
  int64_t start = 0;
  size_t length = 0;
  const auto flush = [&] {
    if (length > 0) {
      append_record(out, start, std::span(before).first(length), std::span(after).first(length));
    }
    length = 0;
  };
  for (const ScanChange& change : changes) {
    if (change.before == change.after) continue;
    if (length == max_record_bytes || (length > 0 && change.offset != start + int64_t(length))) {
      flush();
    }
    if (length == 0) start = change.offset;
    before[length] = change.before;
    after[length] = change.after;
    ++length;
  }
  flush();
}

bool journal_create(Journal& journal, std::string_view program, const char* name, int file_fd) {
  journal.program = program;
  journal.name = name;
  journal.error = 0;
  struct stat file_status {};
  if (fstat(file_fd, &file_status) != 0) {
    print_message(program, {"cannot examine the file to patch: ", std::strerror(errno)});
    return false;
  }
  const off_t size = lseek(file_fd, 0, SEEK_END);
  if (size < 0) {
    print_message(program, {"cannot find the size of the file to patch: ", std::strerror(errno)});
    return false;
  }
  // O_EXCL refuses any existing name, a symbolic link to the file among them,
  // so a journal that is created is a new file and never the one patched.
  journal.fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
  if (journal.fd < 0) {
    const int failure = errno;
    struct stat log_status {};
    if (failure == EEXIST && stat(name, &log_status) == 0 && same_file(log_status, file_status)) {
      print_message(program, {name, ": is the file to patch; the journal must be a new file"});
    } else {
      print_message(program, {name, ": ", std::strerror(failure)});
    }
    return false;
  }
  std::string header(header_head);
  append_decimal(header, size);
  header += '\n';
  struct stat log_status {};
  bool ready = fstat(journal.fd, &log_status) == 0;
  if (ready && same_file(log_status, file_status)) {
    errno = EEXIST;
    ready = false;
  }
  ready = ready && write_all(journal.fd, bytes_of(header)) && fdatasync(journal.fd) == 0 &&
          sync_folder_of(journal.name);
  if (ready) return true;
  const int failure = errno;
  close(journal.fd);
  journal.fd = -1;
  unlink(name);
  print_message(program, {name, ": ", std::strerror(failure)});
  return false;
}

ScanSink journal_sink(Journal& journal) {
  return ScanSink{journal_take, &journal, journal_durable};
}

bool journal_close(Journal& journal) {
  // A sync still running ends first; its failure is the journal's.
  static_cast<void>(journal_durable(&journal));
  journal.syncer.reset();
  if (journal.fd < 0) return journal.error == 0;
  bool closed = true;
  if (journal.error != 0) {
    print_message(journal.program, {journal.name, ": ", std::strerror(journal.error)});
    closed = false;
  }
  if (close(journal.fd) != 0 && closed) {
    print_message(journal.program, {journal.name, ": ", std::strerror(errno)});
    closed = false;
  }
  journal.fd = -1;
  return closed;
}

namespace {

// One journal line in memory: `length` bytes from `offset`, their old values
// at pool[at, at + length) and their new ones right after.
struct UndoRun {
  int64_t offset = 0;
  size_t at = 0;
  uint16_t length = 0;
  bool restore = false;  // the file holds the new value of some byte of it
};

struct UndoJournal {
  int64_t size = 0;
  std::vector<UndoRun> runs;
  std::vector<uint8_t> pool;
};

// A decimal number of at most 19 digits that fits in int64_t, or -1.
int64_t read_decimal(std::string_view text) {
  if (text.empty() || text.size() > 19) return -1;
  int64_t value = 0;
  for (const char ch : text) {
    if (ch < '0' || ch > '9') return -1;
  }
  const auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), value);
  return code == std::errc{} && end == text.data() + text.size() ? value : -1;
}

// Appends the bytes of an even-length hex string to `out`. False on any other text.
bool read_hex(std::string_view text, std::vector<uint8_t>& out) {
  if (text.size() % 2 != 0) return false;
  for (size_t index = 0; index < text.size(); index += 2) {
    const int high = hex_digit(text[index]);
    const int low = hex_digit(text[index + 1]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<uint8_t>(high * 16 + low));
  }
  return true;
}

// Takes one record line (without its line break). False when it is malformed,
// overlaps or precedes the one before, or reaches past the file's size.
bool read_record(std::string_view line, UndoJournal& journal) {
  const size_t first = line.find(' ');
  const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos) return false;
  const int64_t offset = read_decimal(line.substr(0, first));
  const std::string_view before = line.substr(first + 1, second - first - 1);
  const std::string_view after = line.substr(second + 1);
  if (offset < 0 || before.empty() || before.size() != after.size() ||
      before.size() > 2 * max_record_bytes) {
    return false;
  }
  const auto length = static_cast<uint16_t>(before.size() / 2);
  const int64_t previous_end =
      journal.runs.empty() ? 0 : journal.runs.back().offset + journal.runs.back().length;
  if (offset < previous_end || offset > journal.size - length) return false;
  const size_t at = journal.pool.size();
  if (!read_hex(before, journal.pool) || !read_hex(after, journal.pool)) return false;
  journal.runs.push_back({offset, at, length, false});
  return true;
}

bool read_header(std::string_view line, UndoJournal& journal) {
  if (line.substr(0, header_head.size()) != header_head) return false;
  journal.size = read_decimal(line.substr(header_head.size()));
  return journal.size >= 0;
}

// Reads and checks the whole journal open on `fd`. On failure prints why
// and returns false.
bool read_journal(std::string_view program, const char* log, int fd, UndoJournal& journal) {
  std::vector<uint8_t> piece(read_piece);
  std::string line;
  uint64_t number = 0;
  const auto malformed = [&] {
    std::string where;
    append_decimal(where, static_cast<int64_t>(number));
    print_message(program,
                  {log, ":", where, ": ",
                   number == 1 ? "not an undo journal" : "not a valid record of this journal"});
    return false;
  };
  for (;;) {
    const ssize_t got = read_some(fd, piece);
    if (got < 0) {
      print_message(program, {log, ": ", std::strerror(errno)});
      return false;
    }
    if (got == 0) break;
    for (const uint8_t byte : std::span(piece).first(static_cast<size_t>(got))) {
      if (byte != '\n') {
        line += static_cast<char>(byte);
        if (line.size() >= max_line) {
          ++number;
          return malformed();
        }
        continue;
      }
      ++number;
      if (!(number == 1 ? read_header(line, journal) : read_record(line, journal))) {
        return malformed();
      }
      line.clear();
    }
  }
  if (number == 0) {
    number = 1;
    return malformed();
  }
  return true;
}

// Checks that every recorded byte of the file open on `fd` holds its new or
// its old value and marks the runs to write back. Returns the count of bytes
// holding their new value, or -1 after printing why not.
int64_t check_file(std::string_view program, const char* file, int fd, UndoJournal& journal) {
  std::vector<uint8_t> piece(read_piece);
  int64_t base = 0;
  int64_t end = 0;  // the file's bytes [base, end) are in `piece`
  int64_t count = 0;
  for (UndoRun& run : journal.runs) {
    if (run.offset < base || run.offset + run.length > end) {
      const ssize_t got = pread_full(fd,
                                     std::span(piece).first(static_cast<size_t>(
                                         std::min<int64_t>(read_piece, journal.size - run.offset))),
                                     run.offset);
      if (got < 0) {
        print_message(program, {file, ": ", std::strerror(errno)});
        return -1;
      }
      base = run.offset;
      end = run.offset + got;
      if (end < run.offset + run.length) {
        print_message(program, {file, ": the file shrank while it was checked"});
        return -1;
      }
    }
    for (size_t index = 0; index < run.length; ++index) {
      const uint8_t held = piece[static_cast<size_t>(run.offset - base) + index];
      const uint8_t before = journal.pool[run.at + index];
      const uint8_t after = journal.pool[run.at + run.length + index];
      if (held == after) {
        ++count;
        run.restore = true;
      } else if (held != before) {
        std::string text;
        append_decimal(text, run.offset + static_cast<int64_t>(index));
        text += " holds ";
        append_hex(text, std::span(&held, 1));
        text += ", neither its new byte ";
        append_hex(text, std::span(&after, 1));
        text += " nor its old byte ";
        append_hex(text, std::span(&before, 1));
        print_message(program, {file, ": the byte at offset ", text, "; nothing restored"});
        return -1;
      }
    }
  }
  return count;
}

// Writes the old bytes of the marked runs back, the last first, and makes
// the file durable. Runs that lie within one piece are written back as one:
// the piece is read again and the bytes between them go back as they are.
// False after printing why not.
bool write_back(std::string_view program, const char* file, int fd, const UndoJournal& journal) {
  std::vector<uint8_t> piece(read_piece);
  const auto failed = [&](const char* why) {
    print_message(program, {file, ": ", why});
    return false;
  };
  size_t index = journal.runs.size();  // runs from index on are written back
  while (index > 0) {
    const UndoRun& last = journal.runs[index - 1];
    if (!last.restore) {
      --index;
      continue;
    }
    const int64_t end = last.offset + last.length;
    size_t first = index - 1;
    while (first > 0 && end - journal.runs[first - 1].offset <= int64_t{read_piece})
      --first;
    const int64_t begin = journal.runs[first].offset;
    const std::span<uint8_t> bytes = std::span(piece).first(static_cast<size_t>(end - begin));
    const ssize_t got = pread_full(fd, bytes, begin);
    if (got < 0) return failed(std::strerror(errno));
    if (static_cast<size_t>(got) < bytes.size()) return failed("the file shrank while restored");
    for (size_t run = index; run-- > first;) {
      const UndoRun& undo = journal.runs[run];
      if (!undo.restore) continue;
      std::copy_n(journal.pool.data() + undo.at, undo.length,
                  bytes.data() + static_cast<size_t>(undo.offset - begin));
    }
    if (!pwrite_all(fd, bytes, begin)) return failed(std::strerror(errno));
    index = first;
  }
  if (fsync(fd) != 0) return failed(std::strerror(errno));
  return true;
}

// Reads the journal, checks the file against it and restores it. Returns the
// count of bytes restored, or -1 after printing why not.
int64_t undo_open(std::string_view program, const char* log, int log_fd, const char* file,
                  int file_fd) {
  struct stat log_status {};
  struct stat file_status {};
  if (fstat(log_fd, &log_status) != 0 || fstat(file_fd, &file_status) != 0) {
    print_message(program, {"cannot examine the files: ", std::strerror(errno)});
    return -1;
  }
  if (same_file(log_status, file_status)) {
    print_message(program, {log, ": is the file to restore, not its journal"});
    return -1;
  }
  UndoJournal journal;
  if (!read_journal(program, log, log_fd, journal)) return -1;
  const off_t size = lseek(file_fd, 0, SEEK_END);
  if (size < 0) {
    print_message(program, {file, ": ", std::strerror(errno)});
    return -1;
  }
  if (size != journal.size) {
    std::string sizes;
    append_decimal(sizes, size);
    sizes += " bytes, the journal's header says ";
    append_decimal(sizes, journal.size);
    print_message(program, {file, ": holds ", sizes, "; nothing restored"});
    return -1;
  }
  const int64_t count = check_file(program, file, file_fd, journal);
  if (count < 0 || !write_back(program, file, file_fd, journal)) return -1;
  return count;
}

}  // namespace

int journal_undo(std::string_view program, const char* log, const char* file) {
  const int log_fd = open_existing(log, true);
  if (log_fd < 0) {
    print_message(program, {log, ": ", std::strerror(errno)});
    return 2;
  }
  const int file_fd = open_existing(file, false);
  if (file_fd < 0) {
    print_message(program, {file, ": ", std::strerror(errno)});
    close(log_fd);
    return 2;
  }
  const int64_t count = undo_open(program, log, log_fd, file, file_fd);
  close(log_fd);  // only read: nothing to lose
  if (close(file_fd) != 0 && count >= 0) {
    print_message(program, {file, ": ", std::strerror(errno)});
    return 2;
  }
  if (count < 0) return 2;
  std::string text;
  append_decimal(text, count);
  text += '\n';
  if (!print_out(text)) {
    print_message(program, {"write error: ", std::strerror(errno)});
    return 2;
  }
  return 0;
}
