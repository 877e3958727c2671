#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/options.h"
#include "fileio/fileio.h"
#include "journal/format.h"
#include "journal/journal.h"
#include "journal/reader.h"

namespace {

// The file is read, checked and written back through a window of this size.
constexpr size_t file_window = 1024 * 1024;

// A journal that cannot be read at will is copied in pieces of this size.
constexpr size_t copy_piece = 64 * 1024;

// The bytes of the file from `base` on, read a window at a time as the
// journal's offsets grow; what changed in them is written back as one run
// before the window moves on.
struct FileWindow {
  int fd = -1;
  int64_t size = 0;  // the file's size when the undo began
  std::vector<uint8_t> bytes;
  int64_t base = 0;
  size_t length = 0;
  size_t dirty_from = SIZE_MAX;  // the changed bytes lie in [dirty_from, dirty_to)
  size_t dirty_to = 0;
  int error = 0;        // errno of a failed read or write
  bool shrank = false;  // the file grew shorter during the undo
};

bool flush_window(FileWindow& window) {
  if (window.dirty_from >= window.dirty_to) return true;
  const std::span<const uint8_t> run =
      std::span(window.bytes).subspan(window.dirty_from, window.dirty_to - window.dirty_from);
  if (!pwrite_all(window.fd, run, window.base + static_cast<int64_t>(window.dirty_from))) {
    window.error = errno;
    return false;
  }
  window.dirty_from = SIZE_MAX;
  window.dirty_to = 0;
  return true;
}

// The byte at `position` (below window.size), or nullptr after a failure.
uint8_t* byte_at(FileWindow& window, int64_t position) {
  const int64_t in = position - window.base;
  if (in >= 0 && static_cast<uint64_t>(in) < window.length)
    return &window.bytes[static_cast<size_t>(in)];
  if (!flush_window(window)) return nullptr;
  const auto want =
      static_cast<size_t>(std::min<int64_t>(int64_t{file_window}, window.size - position));
  const ssize_t got = pread_full(window.fd, std::span(window.bytes).first(want), position);
  if (got < 0) {
    window.error = errno;
    return nullptr;
  }
  window.base = position;
  window.length = static_cast<size_t>(got);
  if (got == 0) {
    window.shrank = true;
    return nullptr;
  }
  return window.bytes.data();
}

// The counts of the recorded bytes by what the file holds.
struct Tally {
  int64_t fresh = 0;    // their new value: to restore
  int64_t old = 0;      // their old value already
  int64_t neither = 0;  // another value
  int64_t outside = 0;  // at or past the file's end
  // The first byte holding neither, for the message.
  int64_t neither_at = -1;
  uint8_t neither_held = 0;
  uint8_t neither_before = 0;
  uint8_t neither_after = 0;
  int64_t old_at = -1;    // the first byte holding its old value
  int64_t fresh_at = -1;  // the first byte holding its new value
};

struct Pass {
  FileWindow window;
  Tally tally;
  bool restore = false;  // write the old values of the bytes holding their new ones
};

bool visit_run(void* context, const JournalRun& run) {
  Pass& pass = *static_cast<Pass*>(context);
  Tally& tally = pass.tally;
  for (uint32_t index = 0; index < run.count; ++index) {
    const int64_t position = run.at(index);
    if (position >= pass.window.size) {
      tally.outside += run.count - index;
      return true;
    }
    uint8_t* const byte = byte_at(pass.window, position);
    if (byte == nullptr) return false;
    const uint8_t before = run.before_at(index);
    const uint8_t after = run.after_at(index);
    if (*byte == after) {
      if (tally.fresh_at < 0) tally.fresh_at = position;
      ++tally.fresh;
      if (pass.restore) {
        *byte = before;
        const auto in = static_cast<size_t>(position - pass.window.base);
        pass.window.dirty_from = std::min(pass.window.dirty_from, in);
        pass.window.dirty_to = std::max(pass.window.dirty_to, in + 1);
      }
    } else if (*byte == before) {
      if (tally.old_at < 0) tally.old_at = position;
      ++tally.old;
    } else {
      if (tally.neither_at < 0) {
        tally.neither_at = position;
        tally.neither_held = *byte;
        tally.neither_before = before;
        tally.neither_after = after;
      }
      ++tally.neither;
    }
  }
  return true;
}

std::string decimal(int64_t value) {
  std::string text;
  append_decimal(text, value);
  return text;
}

std::string hex_byte(uint8_t byte) {
  std::string text;
  append_hex(text, std::span(&byte, 1));
  return text;
}

std::string time_text(int64_t sec, int64_t nsec) {
  std::string digits = decimal(nsec);
  return decimal(sec) + "." + std::string(9 - std::min<size_t>(9, digits.size()), '0') + digits;
}

constexpr std::string_view force_hint =
    "; add --force to restore every recorded byte that still holds its new value";

// A copy of the journal open on `fd` in an unlinked temporary file, for a
// journal that is no regular file (a pipe): it is read three times. Returns
// the copy's descriptor, or -1 after printing why not.
int copy_journal(std::string_view program, const char* log, int fd) {
  const char* folder = std::getenv("TMPDIR");
  if (folder == nullptr || *folder == '\0') folder = "/tmp";
  const int copy = open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (copy < 0) {
    print_message(program,
                  {"cannot create a temporary file in ", folder, ": ", std::strerror(errno)});
    return -1;
  }
  std::vector<uint8_t> piece(copy_piece);
  for (;;) {
    const ssize_t got = read_some(fd, piece);
    if (got < 0) {
      print_message(program, {log, ": ", std::strerror(errno)});
      break;
    }
    if (got == 0) return copy;
    if (!write_all(copy, std::span(piece).first(static_cast<size_t>(got)))) {
      print_message(program,
                    {"cannot write a temporary file in ", folder, ": ", std::strerror(errno)});
      break;
    }
  }
  close(copy);  // unlinked and of no use: nothing to lose
  return -1;
}

// Prints why the check of the journal refused it.
void report_check(std::string_view program, const char* log, const JournalCheck& check) {
  const std::string where = std::string(log) + ":" + decimal(static_cast<int64_t>(check.line));
  switch (check.fault) {
    case JournalFault::none:
      break;
    case JournalFault::not_a_journal:
      print_message(program, {where, ": not an undo journal"});
      break;
    case JournalFault::bad_record:
      print_message(program, {where, ": not a valid record of this journal"});
      break;
    case JournalFault::damaged:
      print_message(program, {where,
                              ": not a valid record of this journal, and whole records follow "
                              "it: the journal is damaged; nothing restored"});
      break;
    case JournalFault::read_error:
      print_message(program, {log, ": ", std::strerror(check.error)});
      break;
  }
}

bool same_time(const struct stat& status, int64_t sec, int64_t nsec) {
  return status.st_mtim.tv_sec == sec && status.st_mtim.tv_nsec == nsec;
}

// What the recorded bytes must hold, by the state of the file.
enum class Expect : uint8_t {
  either,   // their new or their old value: a run cut short, or of version 1
  all_new,  // their new value: the run ended and the file is as it left it
  all_old,  // their old value: the file is as it was before the run (undone)
  refused,
};

// The checks of the file against the journal's header and end record
// (without --force). Refused after printing why.
Expect file_fits(std::string_view program, const char* log, const char* file,
                 const JournalFacts& facts, const struct stat& status) {
  const JournalHeader& header = facts.header;
  if (header.version == 2 && (header.device != static_cast<uint64_t>(status.st_dev) ||
                              header.inode != static_cast<uint64_t>(status.st_ino))) {
    print_message(program, {log, ": was made for another file (device ",
                            std::to_string(header.device), ", inode ", std::to_string(header.inode),
                            "), not ", file, "; nothing restored", force_hint});
    return Expect::refused;
  }
  if (facts.ended) {
    const JournalEnd& end = facts.end;
    if (status.st_size == end.size && same_time(status, end.mtime_sec, end.mtime_nsec))
      return Expect::all_new;
    // Undone already (its undo sets the time before the run back).
    if (status.st_size == header.size && same_time(status, header.mtime_sec, header.mtime_nsec))
      return Expect::all_old;
    print_message(
        program,
        {file, ": changed since the run of ", log, " ended (it holds ", decimal(status.st_size),
         " bytes modified at ", time_text(status.st_mtim.tv_sec, status.st_mtim.tv_nsec),
         ", the run left ", decimal(end.size), " bytes modified at ",
         time_text(end.mtime_sec, end.mtime_nsec),
         "); nothing restored; undo the later runs first, newest first", force_hint});
    return Expect::refused;
  }
  if (status.st_size != header.size) {
    print_message(program,
                  {file, ": holds ", decimal(status.st_size), " bytes, the journal's header says ",
                   decimal(header.size), "; nothing restored", force_hint});
    return Expect::refused;
  }
  return Expect::either;
}

// What the file holds at the recorded bytes, against what the journal
// allows without --force. False after printing why it is refused.
bool bytes_fit(std::string_view program, const char* log, const char* file, Expect expect,
               const Tally& tally) {
  if (tally.neither > 0) {
    print_message(program, {file, ": the byte at offset ", decimal(tally.neither_at), " holds ",
                            hex_byte(tally.neither_held), ", neither its new byte ",
                            hex_byte(tally.neither_after), " nor its old byte ",
                            hex_byte(tally.neither_before), "; nothing restored"});
    return false;
  }
  // A run that ended left every recorded byte with its new value; one
  // holding its old value again was changed since by a later run or undo.
  // An undone one left each with its old value.
  if ((expect == Expect::all_new && tally.old > 0) ||
      (expect == Expect::all_old && tally.fresh > 0)) {
    const bool later = expect == Expect::all_new;
    print_message(program,
                  {file, ": changed since the run of ", log,
                   later ? " ended (the byte at offset " : " was undone (the byte at offset ",
                   decimal(later ? tally.old_at : tally.fresh_at),
                   later ? " holds its old value again)" : " holds its new value again)",
                   "; nothing restored; undo the later runs first, newest first", force_hint});
    return false;
  }
  return true;
}

// Reads the journal again and applies `pass` to the file. False after
// printing why not.
bool run_pass(std::string_view program, const char* log, const char* file, int log_fd,
              const JournalFacts& facts, Pass& pass) {
  if (for_each_run(log_fd, facts, visit_run, &pass) && flush_window(pass.window)) return true;
  if (pass.window.shrank) {
    print_message(program, {file, ": the file shrank during the undo"});
  } else if (pass.window.error != 0) {
    print_message(program, {file, ": ", std::strerror(pass.window.error)});
  } else {
    print_message(program,
                  {log, ": ", errno == EIO ? "changed during the undo" : std::strerror(errno)});
  }
  return false;
}

// The first pass: the file open on `file_fd` checked against the section
// `facts` of the journal and against what its recorded bytes hold. Fills
// `pass` for the restore (and `status`, `checked`). False after printing why
// it is refused.
bool check_file(std::string_view program, const char* log, int log_fd, const char* file,
                int file_fd, const JournalFacts& facts, bool force, Pass& pass, struct stat& status,
                Tally& checked) {
  if (fstat(file_fd, &status) != 0) {
    print_message(program, {file, ": ", std::strerror(errno)});
    return false;
  }
  const Expect expect = force ? Expect::either : file_fits(program, log, file, facts, status);
  if (expect == Expect::refused) return false;
  pass = Pass{};
  pass.window.fd = file_fd;
  pass.window.size = status.st_size;
  pass.window.bytes.resize(file_window);
  if (!run_pass(program, log, file, log_fd, facts, pass)) return false;
  checked = pass.tally;
  return force || bytes_fit(program, log, file, expect, checked);
}

// The second pass, after check_file: the old bytes written back, the time
// before the run set, the file made durable. Returns the count of bytes
// restored, or -1 after printing why not.
int64_t restore_file(std::string_view program, const char* log, int log_fd, const char* file,
                     int file_fd, const JournalFacts& facts, bool force, Pass& pass,
                     const struct stat& status, const Tally& checked) {
  // The restore allocates only before its first write (the journal's read
  // buffer): memory cannot run out with the file half restored.
  pass.tally = Tally{};
  pass.window.length = 0;
  pass.restore = true;
  if (!run_pass(program, log, file, log_fd, facts, pass)) return -1;

  const bool as_before =
      checked.neither == 0 && checked.outside == 0 && status.st_size == facts.header.size;
  if (facts.header.version == 2 && (!force || as_before)) {
    const std::array<timespec, 2> times = {
        timespec{0, UTIME_OMIT}, timespec{facts.header.mtime_sec, facts.header.mtime_nsec}};
    if (futimens(file_fd, times.data()) != 0) {
      print_message(program, {file, ": restored, but its modification time cannot be set back (",
                              std::strerror(errno), "); an older journal of it needs --force"});
    }
  }
  if (fsync(file_fd) != 0) {
    print_message(program, {file, ": ", std::strerror(errno)});
    return -1;
  }
  if (force) {
    print_message(program, {file, ": ", decimal(pass.tally.fresh), " bytes restored, ",
                            decimal(checked.old), " held their old value, ",
                            decimal(checked.neither), " held neither and were left, ",
                            decimal(checked.outside), " lay past the end of the file"});
  }
  return pass.tally.fresh;
}

// Checks the section `facts` against the file and restores it. Returns the
// count of bytes restored, or -1 after printing why not.
int64_t undo_section(std::string_view program, const char* log, int log_fd, const char* file,
                     int file_fd, const JournalFacts& facts, bool force) {
  Pass pass;
  struct stat status {};
  Tally checked;
  if (!check_file(program, log, log_fd, file, file_fd, facts, force, pass, status, checked))
    return -1;
  return restore_file(program, log, log_fd, file, file_fd, facts, force, pass, status, checked);
}

// Checks every section of the journal open on `log_fd` into `sections`.
// False after printing why the journal is refused.
bool check_sections(std::string_view program, const char* log, int log_fd,
                    std::vector<JournalFacts>& sections) {
  int64_t from = 0;
  uint64_t line = 1;
  do {
    JournalFacts facts;
    const JournalCheck check = check_journal(log_fd, facts, from, line);
    if (check.fault != JournalFault::none) {
      report_check(program, log, check);
      return false;
    }
    from = facts.next_section;
    line = facts.next_line;
    sections.push_back(std::move(facts));
  } while (from >= 0);
  return true;
}

// A file a journal of several sections restores.
struct Target {
  std::string name;
  int fd = -1;
  struct stat status {};
  int64_t restored = 0;
  bool touched = false;  // a section of it was restored
};

// Opens the target named `name`. False after printing why not.
bool open_target(std::string_view program, Target& target) {
  target.fd = open_existing(target.name.c_str(), false, &target.status);
  if (target.fd >= 0) return true;
  print_message(program, {target.name, ": ", std::strerror(errno)});
  return false;
}

// Opens every target and locks it with `lock`; a file named twice (by two
// names) is one target. False after printing why not.
bool open_targets(std::string_view program, std::vector<Target>& targets, const FileLock& lock) {
  std::vector<Target> opened;
  for (Target& target : targets) {
    if (!open_target(program, target)) {
      targets = std::move(opened);
      return false;
    }
    const bool again = std::any_of(opened.begin(), opened.end(), [&](const Target& other) {
      return same_file(other.status, target.status);
    });
    if (again) {
      close(target.fd);  // opened only: nothing to lose
      continue;
    }
    opened.push_back(std::move(target));
    if (lock.take != nullptr && !lock.take(program, opened.back().name.c_str(), opened.back().fd)) {
      targets = std::move(opened);
      return false;
    }
  }
  targets = std::move(opened);
  return true;
}

// The index in `targets` of the file that `facts` records: the one of its
// identity, or with --force the one of its name; -1 for none.
int64_t target_of(const JournalFacts& facts, const std::vector<Target>& targets, bool force) {
  for (size_t index = 0; index < targets.size(); ++index) {
    const struct stat& status = targets[index].status;
    if (facts.header.version == 2 && facts.header.device == static_cast<uint64_t>(status.st_dev) &&
        facts.header.inode == static_cast<uint64_t>(status.st_ino)) {
      return static_cast<int64_t>(index);
    }
  }
  for (size_t index = 0; force && index < targets.size(); ++index) {
    if (!facts.header.name.empty() && facts.header.name == targets[index].name)
      return static_cast<int64_t>(index);
  }
  return -1;
}

// The files of `sections` into `targets` and the target of each section
// into `of` (-1: not restored): those of `files`, or every file the
// sections name. False after printing why not.
bool find_targets(std::string_view program, const char* log,
                  const std::vector<JournalFacts>& sections,
                  std::span<const std::string_view> files, bool force, const FileLock& lock,
                  std::vector<Target>& targets, std::vector<int64_t>& of) {
  if (files.empty()) {
    for (const JournalFacts& facts : sections) {
      if (facts.header.name.empty()) {
        print_message(program, {log,
                                ": a file of it is not named in it; name the files to "
                                "restore after LOG"});
        return false;
      }
      const bool known = std::any_of(targets.begin(), targets.end(), [&](const Target& target) {
        return target.name == facts.header.name;
      });
      if (!known) targets.push_back(Target{facts.header.name});
    }
  } else {
    for (const std::string_view file : files)
      targets.push_back(Target{std::string(file)});
  }
  if (!open_targets(program, targets, lock)) return false;
  std::vector<bool> used(targets.size());
  for (const JournalFacts& facts : sections) {
    of.push_back(target_of(facts, targets, force || files.empty()));
    if (of.back() >= 0) used[static_cast<size_t>(of.back())] = true;
  }
  for (size_t index = 0; index < targets.size(); ++index) {
    if (used[index]) continue;
    print_message(program, {targets[index].name, ": not recorded in ", log, "; nothing restored",
                            files.empty() ? ""
                            : force ? " (with --force a file is also found by the name it was "
                                      "patched under)"
                                    : force_hint});
    return false;
  }
  return true;
}

// Restores the files of a journal of several sections (or of one, when no
// file is named), the newest section first. The newest section of each
// file is checked before anything is written. Returns the exit status.
int undo_sections(std::string_view program, const char* log, int log_fd,
                  const std::vector<JournalFacts>& sections,
                  std::span<const std::string_view> files, bool force, const FileLock& lock) {
  std::vector<Target> targets;
  std::vector<int64_t> of;
  bool ok = find_targets(program, log, sections, files, force, lock, targets, of);
  std::vector<bool> checked(targets.size());
  for (size_t index = sections.size(); ok && index-- > 0;) {
    if (of[index] < 0 || checked[static_cast<size_t>(of[index])]) continue;
    Target& target = targets[static_cast<size_t>(of[index])];
    checked[static_cast<size_t>(of[index])] = true;
    Pass pass;
    struct stat status {};
    Tally tally;
    ok = check_file(program, log, log_fd, target.name.c_str(), target.fd, sections[index], force,
                    pass, status, tally);
  }
  for (size_t index = sections.size(); ok && index-- > 0;) {
    if (of[index] < 0) continue;
    Target& target = targets[static_cast<size_t>(of[index])];
    const int64_t count =
        undo_section(program, log, log_fd, target.name.c_str(), target.fd, sections[index], force);
    if (count < 0) {
      ok = false;
      break;
    }
    target.restored += count;
    target.touched = true;
  }
  std::string text;
  for (Target& target : targets) {
    if (target.touched) {
      if (targets.size() > 1) {
        text += target.name;
        text += ':';
      }
      append_decimal(text, target.restored);
      text += '\n';
    }
    if (target.fd >= 0 && close(target.fd) != 0 && target.touched) {
      print_message(program, {target.name, ": ", std::strerror(errno)});
      ok = false;
    }
  }
  if (!ok && std::any_of(targets.begin(), targets.end(),
                         [](const Target& target) { return target.touched; })) {
    print_message(program, {log, ": the files listed were restored, the others not"});
  }
  if (!print_out(text)) {
    print_write_error(program, errno);
    return 2;
  }
  return ok ? 0 : 2;
}

// The journal open on `log_fd`, whose status is `status`, as one that can
// be read at will: itself, or for a pipe its copy in a temporary file (the
// descriptor given is then closed). -1 after printing why not.
int seekable_journal(std::string_view program, const char* log, int log_fd,
                     const struct stat& status) {
  if (S_ISREG(status.st_mode)) return log_fd;
  const int copy = copy_journal(program, log, log_fd);
  close(log_fd);  // only read: nothing to lose
  return copy;
}

}  // namespace

int journal_undo(std::string_view program, const char* log, const char* file, bool force) {
  const std::string_view files[] = {file};
  return journal_undo(program, log, files, force, FileLock{});
}

int journal_undo(std::string_view program, const char* log, std::span<const std::string_view> files,
                 bool force, const FileLock& lock) {
  int log_fd = open_existing(log, true);
  if (log_fd < 0) {
    print_message(program, {log, ": ", std::strerror(errno)});
    return 2;
  }
  std::vector<JournalFacts> sections;
  if (files.size() != 1) {
    struct stat log_status {};
    if (fstat(log_fd, &log_status) == 0)
      log_fd = seekable_journal(program, log, log_fd, log_status);
    int status = 2;
    if (log_fd >= 0 && check_sections(program, log, log_fd, sections))
      status = undo_sections(program, log, log_fd, sections, files, force, lock);
    if (log_fd >= 0) close(log_fd);  // only read: nothing to lose
    return status;
  }
  const char* const file = files[0].data();
  const int file_fd = open_existing(file, false);
  if (file_fd < 0) {
    print_message(program, {file, ": ", std::strerror(errno)});
    close(log_fd);
    return 2;
  }
  int64_t count = -1;
  bool checked = false;  // the journal, whole
  struct stat log_status {};
  struct stat file_status {};
  if (fstat(log_fd, &log_status) != 0 || fstat(file_fd, &file_status) != 0) {
    print_message(program, {"cannot examine the files: ", std::strerror(errno)});
  } else if (same_file(log_status, file_status)) {
    print_message(program, {log, ": is the file to restore, not its journal"});
  } else {
    log_fd = seekable_journal(program, log, log_fd, log_status);
    checked = log_fd >= 0 && check_sections(program, log, log_fd, sections);
    if (checked && sections.size() == 1)
      count = undo_section(program, log, log_fd, file, file_fd, sections[0], force);
  }
  if (checked && sections.size() > 1) {
    // A journal of several files: this one's sections, under the lock the
    // caller holds.
    close(file_fd);  // nothing written through it
    const int status = undo_sections(program, log, log_fd, sections, files, force, lock);
    close(log_fd);  // only read: nothing to lose
    return status;
  }
  if (log_fd >= 0) close(log_fd);  // only read: nothing to lose
  if (close(file_fd) != 0 && count >= 0) {
    print_message(program, {file, ": ", std::strerror(errno)});
    return 2;
  }
  if (count < 0) return 2;
  std::string text;
  append_decimal(text, count);
  text += '\n';
  if (!print_out(text)) {
    print_write_error(program, errno);
    return 2;
  }
  return 0;
}
