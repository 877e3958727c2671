#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "cli/options.h"
#include "fileio/fileio.h"
#include "journal/format.h"
#include "journal/journal.h"

namespace {

// The journal is read and the file checked in pieces of this size.
constexpr size_t read_piece = 64 * 1024;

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
