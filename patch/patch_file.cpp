/*
 * Turns a patch file into a flat vector of single-byte changes. read_patch_file looks at the first
 * bytes to choose a reader: a journal is checked and walked through its descriptor, while a list
 * is loaded whole and parsed line by line. Both readers append to the same vector and put their
 * complaint in the same string. A failed read can leave some changes behind, so the vector counts
 * only when the result is true.
 */
#include "patch/patch_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "cli/values.h"
#include "fileio/fileio.h"
#include "journal/reader.h"
#include "patch/text_lines.h"

namespace {

// The longest list read into memory.
constexpr size_t max_list_bytes = 1024 * 1024 * 1024;

// Hex digits, two a byte, into `bytes`. False when they are not.
bool hex_bytes(std::string_view text, std::vector<uint8_t>& bytes) {
  // An empty field is refused, so a list line that passes adds at least one change; read_list
  // relies on that.
  if (text.empty() || text.size() % 2 != 0) return false;
  bytes.clear();
  for (size_t at = 0; at < text.size(); at += 2) {
    const int high = hex_digit(text[at]);
    const int low = hex_digit(text[at + 1]);
    if (high < 0 || low < 0) return false;
    // "4F" gives 4 * 16 + 15 = 79.
    bytes.push_back(static_cast<uint8_t>(high * 16 + low));
  }
  return true;
}

// One "OFFSET OLD NEW" line of a list. False when it is not one.
bool list_line(std::string_view line, std::vector<ScanChange>& changes) {
  // A line needs exactly two spaces: a missing second one and a third one are both refused.
  const size_t one = line.find(' ');
  const size_t two = one == std::string_view::npos ? one : line.find(' ', one + 1);
  if (two == std::string_view::npos || line.find(' ', two + 1) != std::string_view::npos) {
    return false;
  }
  int64_t offset = 0;
  std::string error;
  std::vector<uint8_t> before;
  std::vector<uint8_t> after;
  // All three fields are parsed into locals first, so a refused line adds nothing to `changes`.
  if (!parse_offset(line.substr(0, one), offset, error) ||
      !hex_bytes(line.substr(one + 1, two - one - 1), before) ||
      !hex_bytes(line.substr(two + 1), after) || before.size() != after.size()) {
    return false;
  }
  // "100 0a0b 0c0d" becomes two changes: 0a to 0c at 100, and 0b to 0d at 101.
  for (size_t at = 0; at < before.size(); ++at)
    changes.push_back({offset + static_cast<int64_t>(at), before[at], after[at]});
  return true;
}

// A list as --list prints it, the count line that follows it included: a
// count that is not the number of changes listed is a list cut short.
bool read_list(const char* path, std::string_view text, std::vector<ScanChange>& changes,
               std::string& error) {
  size_t number = 0;
  bool counted = false;
  size_t start = 0;
  std::string_view line;
  while (next_text_line(text, start, line)) {
    ++number;
    // Blank lines are skipped but still numbered, so a complaint names the line an editor shows.
    if (line.empty()) continue;
    const std::string where = std::string(path) + ":" + std::to_string(number);
    if (counted) {
      error = where + ": nothing may follow the count line";
      return false;
    }
    int64_t count = 0;
    std::string ignored;
    // A list line must have spaces, so a lone number can only be the count. It counts bytes
    // changed, not lines.
    if (line.find(' ') == std::string_view::npos && parse_offset(line, count, ignored)) {
      if (count != static_cast<int64_t>(changes.size())) {
        error = where + ": the count says " + std::to_string(count) + " changes, the list holds " +
                std::to_string(changes.size()) + ": is it cut short?";
        return false;
      }
      counted = true;
      continue;
    }
    // Index of the first change this line adds. It is compared with the last byte of the line
    // before, so overlaps are refused too: after two bytes at 100, the next line must start at 102
    // or later.
    const size_t before = changes.size();
    if (!list_line(line, changes) ||
        (before > 0 && changes[before].offset <= changes[before - 1].offset)) {
      // list_line adds nothing when it fails, so a vector that has grown means the line was well
      // formed and only its offset was wrong.
      error = where + (changes.size() > before ? ": offsets must grow from line to line"
                                               : ": not a line of a list (OFFSET OLD NEW)");
      return false;
    }
  }
  return true;
}

// Callback for for_each_run. `context` must be the vector that read_journal passes; a run of N
// bytes becomes N separate changes.
bool take_run(void* context, const JournalRun& run) {
  auto& changes = *static_cast<std::vector<ScanChange>*>(context);
  for (uint32_t index = 0; index < run.count; ++index)
    changes.push_back({run.at(index), run.before_at(index), run.after_at(index)});
  return true;
}

// The whole journal is checked before the first run is taken, so a damaged one adds no changes;
// the check also fills the facts that for_each_run needs.
bool read_journal(const char* path, int fd, std::vector<ScanChange>& changes, std::string& error) {
  JournalFacts facts;
  const JournalCheck check = check_journal(fd, facts);
  const std::string where = std::string(path) + ":" + std::to_string(check.line);
  switch (check.fault) {
    case JournalFault::none:
      break;
    case JournalFault::read_error:
      error = std::string(path) + ": " + std::strerror(check.error);
      return false;
    case JournalFault::damaged:
      error = where + ": not a valid record of this journal, and whole records follow it";
      return false;
    default:
      error = where + ": not a valid record of this journal";
      return false;
  }
  // A ScanChange holds an offset and two bytes but no file, so runs of several files could not be
  // told apart once merged.
  if (facts.next_section >= 0) {
    error = std::string(path) + ": records the runs of several files; apply one file's list";
    return false;
  }
  if (!for_each_run(fd, facts, take_run, &changes)) {
    error = std::string(path) + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

bool read_patch_file(const char* path, std::vector<ScanChange>& changes, std::string& error) {
  changes.clear();
  const int fd = open_existing(path, true);
  if (fd < 0) {
    error = std::string(path) + ": " + std::strerror(errno);
    return false;
  }
  // A journal is told by its first line, and read where it lies.
  constexpr std::string_view journal_start = "patch-undo-journal ";
  std::string text;
  struct stat info {};
  std::vector<uint8_t> start(journal_start.size());
  // Only a regular file is probed at position 0. For a pipe `got` stays 0 and nothing is consumed
  // before read_to_end takes the text.
  const bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  const ssize_t got = regular ? pread_full(fd, start, 0) : 0;
  bool read = false;
  if (got == static_cast<ssize_t>(start.size()) &&
      std::string_view(reinterpret_cast<const char*>(start.data()), start.size()) ==
          journal_start) {
    read = read_journal(path, fd, changes, error);
  } else if (!read_to_end(fd, text, max_list_bytes)) {
    error = std::string(path) + ": " + std::strerror(errno);
  } else if (text.rfind(journal_start, 0) == 0) {
    error = std::string(path) + ": a journal to apply must be a regular file";
  } else {
    read = read_list(path, text, changes, error);
  }
  // Opened for reading only: a failed close loses nothing.
  static_cast<void>(close(fd));
  // Tested only after a successful read, so an earlier complaint is not overwritten. A list
  // holding just the count 0 ends here.
  if (read && changes.empty()) {
    error = std::string(path) + ": no change to apply";
    return false;
  }
  return read;
}
