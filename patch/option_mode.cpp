#include "patch/option_mode.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <string>

#include "cli/options.h"
#include "fileio/fileio.h"
#include "journal/journal.h"
#include "patch/end_by_signal.h"
#include "patch/pace.h"
#include "patch/patch_file.h"
#include "scan/apply.h"
#include "scan/rule_scan.h"
#include "scan/scan.h"

namespace {

// Set by the handler of SIGINT and SIGTERM: the scan stops between blocks,
// and a write of the list or the count that it interrupts gives up.
volatile std::sig_atomic_t stop_signal = 0;

extern "C" void note_stop(int signal_number) {
  stop_signal = signal_number;
}

// Makes SIGINT and SIGTERM stop the scan instead of ending the program. A
// signal that was ignored when the program started (a background job) stays
// ignored. Without SA_RESTART, so that a write to an output nobody reads is
// interrupted. False after printing why not.
bool catch_stops(std::string_view program) {
  for (const int signal_number : {SIGINT, SIGTERM}) {
    struct sigaction previous {};
    struct sigaction action {};
    action.sa_handler = note_stop;
    action.sa_flags = 0;
    sigemptyset(&action.sa_mask);
    if (sigaction(signal_number, nullptr, &previous) != 0 ||
        (previous.sa_handler != SIG_IGN && sigaction(signal_number, &action, nullptr) != 0)) {
      print_message(program, {"cannot catch signals: ", std::strerror(errno)});
      return false;
    }
  }
  return true;
}

// The progress line on standard error, when that is a terminal.
struct Progress {
  std::string_view program;
  bool enabled = false;
  ProgressPace pace;
  size_t width = 0;  // of the line shown, 0 when none is
};

void write_error_text(const std::string& text) {
  // The progress line is a courtesy: a failure to show it changes nothing.
  static_cast<void>(write(2, text.data(), text.size()));
}

void show_progress(void* context, int64_t position, int64_t size) {
  Progress& progress = *static_cast<Progress*>(context);
  if (!progress.enabled || !progress_due(progress.pace)) return;
  const int percent = progress_percent(position, size);
  std::array<char, 4> digits{};
  char* const end = std::to_chars(digits.data(), digits.data() + digits.size(), percent).ptr;
  std::string text = "\r";
  text += progress.program;
  text += ": ";
  text.append(3 - static_cast<size_t>(end - digits.data()), ' ');
  text.append(digits.data(), end);
  text += '%';
  write_error_text(text);
  progress.width = text.size() - 1;
}

void erase_progress(Progress& progress) {
  if (progress.width == 0) return;
  std::string text = "\r";
  text.append(progress.width, ' ');
  text += '\r';
  write_error_text(text);
  progress.width = 0;
}

// How long, after a stop request, standard output may take to accept the
// next piece of the list or the count before it is given up.
constexpr int stop_grace_ms = 500;

// Writes `text` on standard output; after a stop request, only while the
// output keeps taking it. False with errno set when it fails (EINTR when
// given up after a stop request).
bool write_out(std::string_view text) {
  return write_all_until_stopped(1, {reinterpret_cast<const uint8_t*>(text.data()), text.size()},
                                 stop_signal, stop_grace_ms);
}

// True when a failed write_out gave up for a stop request.
bool write_stopped() {
  return errno == EINTR && stop_signal != 0;
}

// Where the replacements go: the journal first (durable before the file
// changes), then the list on standard output.
struct Sinks {
  Journal* journal = nullptr;
  bool list = false;
  std::string prefix;  // "FILE:" before each line, with several files
  std::string lines;
  int list_error = 0;         // errno of a failed write of the list
  bool list_stopped = false;  // a stop request interrupted a write of the list
};

bool take_changes(void* context, std::span<const ScanChange> changes) {
  Sinks& sinks = *static_cast<Sinks*>(context);
  if (sinks.journal != nullptr) {
    const ScanSink journal = journal_sink(*sinks.journal);
    if (!journal.take(journal.context, changes)) return false;
  }
  if (!sinks.list) return true;
  // A slice of the batch at a time: the text never needs much memory.
  constexpr size_t slice = 4096;
  for (size_t from = 0; from < changes.size(); from += slice) {
    sinks.lines.clear();
    for (const ScanChange& change : changes.subspan(from, std::min(slice, changes.size() - from))) {
      sinks.lines += sinks.prefix;
      append_record(sinks.lines, change.offset, std::span(&change.before, 1),
                    std::span(&change.after, 1));
    }
    if (!write_out(sinks.lines)) {
      if (write_stopped()) {
        sinks.list_stopped = true;
      } else {
        sinks.list_error = errno;
      }
      return false;
    }
  }
  return true;
}

// Waits until the journal has made the batch taken last durable.
bool changes_durable(void* context) {
  Sinks& sinks = *static_cast<Sinks*>(context);
  if (sinks.journal == nullptr) return true;
  const ScanSink journal = journal_sink(*sinks.journal);
  return journal.durable(journal.context);
}

// Whether a failure of the temporary file happened while writing or reading
// it (a full folder, a size limit) rather than while creating it.
bool after_creation(int error) {
  return error == ENOSPC || error == EDQUOT || error == EFBIG || error == EIO;
}

// Reports the failure that made the scan a fault, unless the journal does or
// a stop request ended the list.
void report_fault(std::string_view program, const char* file, const ScanOutcome& outcome,
                  const Sinks& sinks) {
  if (sinks.list_stopped) return;
  const char* const why = outcome.error != 0 ? std::strerror(outcome.error) : "file error";
  if (sinks.list_error != 0) {
    print_write_error(program, sinks.list_error);
  } else if (outcome.fault_at == ScanFaultAt::temporary) {
    print_message(program, {after_creation(outcome.error) ? "temporary file in "
                                                          : "cannot create a temporary file in ",
                            scan_temporary_folder(), ": ", why});
  } else if (sinks.journal == nullptr || sinks.journal->error == 0) {
    print_message(program, {file, ": ", why});
  }
}

// Count lines not written yet: a run over several files whose standard
// output is no terminal writes them in pieces, as a buffered stream would,
// instead of one write a file.
std::string held_counts;
constexpr size_t held_counts_limit = 64 * 1024;
// Standard output failed once (and was reported): nothing more goes to it.
bool output_failed = false;

// Writes the count lines held; false after reporting a failed write (or,
// silently, one that a stop request gave up).
bool flush_counts(std::string_view program) {
  if (output_failed) return false;
  if (held_counts.empty()) return true;
  const bool written = write_out(held_counts);
  held_counts.clear();
  if (written) return true;
  output_failed = true;
  if (!write_stopped()) print_write_error(program, errno);
  return false;
}

// Prints the count after `prefix`, held with `hold`; false after reporting a
// failed write. A stop request that interrupts the write gives up silently
// (the program then ends by it).
bool print_count(std::string_view program, std::string_view prefix, int64_t count, bool hold) {
  std::array<char, 24> digits{};
  char* const end = std::to_chars(digits.data(), digits.data() + digits.size() - 1, count).ptr;
  *end = '\n';
  held_counts += prefix;
  held_counts.append(digits.data(), static_cast<size_t>(end + 1 - digits.data()));
  return (hold && held_counts.size() < held_counts_limit) || flush_counts(program);
}

// True when standard output is the regular file `file`: the list and the
// count would be written into the file being patched. (A device such as
// /dev/null may well be both.) Standard output is looked at once a run.
bool output_is_file(const struct stat& file) {
  static struct stat output {};
  static const bool known = fstat(1, &output) == 0;
  return known && S_ISREG(file.st_mode) && same_file(output, file);
}

// Whether standard error (and standard output) is a terminal, looked at
// once a run.
bool error_is_terminal() {
  static const bool terminal = isatty(2) == 1;
  return terminal;
}

bool output_is_terminal() {
  static const bool terminal = isatty(1) == 1;
  return terminal;
}

// `bytes` as the patcher searches for them: kind.build interleaves patchw's
// filler, whose bytes are fixed.
Pattern built(const PatcherKind& kind, const MaskedBytes& masked, uint8_t filler) {
  Pattern pattern;
  pattern.bytes.resize(kind.pattern_room(masked.bytes.size()));
  pattern.bytes.resize(kind.build(masked.bytes, filler, pattern.bytes));
  pattern.mask.resize(kind.pattern_room(masked.mask.size()));
  pattern.mask.resize(kind.build(masked.mask, 0xFF, pattern.mask));
  return pattern;
}

Pattern as_pattern(const MaskedBytes& masked) {
  return {masked.bytes, masked.mask};
}

RuleSet rule_set(const PatcherKind& kind, const OptionRequest& request) {
  RuleSet set;
  set.from = request.range.from;
  set.to = request.range.to;
  for (const RuleLine& line : request.rules) {
    set.rules.push_back({built(kind, line.pattern, request.filler), line.offset,
                         as_pattern(line.write), as_pattern(line.expect), line.max});
  }
  return set;
}

bool all_fixed(const Pattern& pattern) {
  return std::all_of(pattern.mask.begin(), pattern.mask.end(),
                     [](uint8_t mask) { return mask == 0xFF; });
}

// True when the set is one pattern (masked or not) writing one byte
// everywhere it matches: the patch scan does that alone, at its own speed.
bool one_pattern_one_byte(const RuleSet& set) {
  if (set.rules.size() != 1 || set.from != 0 || set.to != INT64_MAX) return false;
  const PatchRule& rule = set.rules[0];
  return rule.write.bytes.size() == 1 && all_fixed(rule.write) && rule.expect.bytes.empty() &&
         rule.max_matches < 0;
}

// The memory of the scan that the set asks for: the patch scan's window when
// it does the work alone, else the rule scan's; the run's either way, made
// once for all its files (the set and the sinks are theirs).
struct ScanMemory {
  ScanWindow* patch = nullptr;
  RuleWindow* rules = nullptr;
};

ScanMemory scan_memory(const RuleSet& set, const ScanControl& control, RunState& log) {
  ScanMemory memory;
  if (one_pattern_one_byte(set)) {
    const size_t length = set.rules[0].pattern.bytes.size();
    if (log.patch_window.span.size() != patch_window_size(length, control.sink.take != nullptr))
      log.patch_window = patch_window(length, control);
    memory.patch = &log.patch_window;
  } else {
    if (!log.rule_window.bytes) log.rule_window = rule_window(set);
    memory.rules = &log.rule_window;
  }
  return memory;
}

// A live run of the patch scan's one pattern reads a regular file of up to
// this many bytes once before it takes the file's lock: where the pattern
// is found nowhere, nothing is written and no lock is needed, which costs
// about as much as such a file's read. Where it is found, the file is
// locked and scanned from its start, so that every write comes from bytes
// read under the lock.
constexpr int64_t unlocked_most = 16 * 1024;

// Whether the run's one pattern is found nowhere in the file open on `fd`,
// of `size` bytes (-1 for no regular file), read into the patch scan's
// window in `memory` as the scan would read it, ranked by (and ranking)
// `ranking`. False for another set or a larger file, and where the read
// fails or comes short: the scan reads it again and tells.
bool found_nowhere(int fd, const RuleSet& set, int64_t size, ScanMemory& memory,
                   ScanRanking& ranking) {
  if (memory.patch == nullptr || size < 0 || size > unlocked_most ||
      static_cast<size_t>(size) > memory.patch->span.size()) {
    return false;
  }
  const std::span<uint8_t> bytes = memory.patch->span.first(static_cast<size_t>(size));
  if (!bytes.empty() && pread(fd, bytes.data(), bytes.size(), 0) != size) return false;
  return pattern_absent(set.rules[0].pattern, bytes, &ranking);
}

// The outcome of a run that found nothing in the file open on `fd`, once
// it is closed: a fault where the close fails.
ScanOutcome closed_unchanged(int fd) {
  ScanOutcome outcome;
  if (close(fd) != 0) {
    outcome.end = ScanEnd::scan_fault;
    outcome.error = errno;
  }
  return outcome;
}

// Runs the scan that the set asks for in `memory`.
RuleOutcome run_scan(int fd, const RuleSet& set, ScanMemory& memory, const ScanControl& control) {
  if (!one_pattern_one_byte(set)) return rule_scan(fd, set, *memory.rules, control);
  const PatchRule& rule = set.rules[0];
  RuleOutcome outcome;
  outcome.scan =
      patch_scan(fd, rule.pattern, memory.patch->span, rule.offset, rule.write.bytes[0], control);
  return outcome;
}

// "PROGRAM: N matches skipped: ..." for the matches a guard left alone, with
// "FILE: " before the count in a run over several files.
void report_skipped(std::string_view program, const OptionRequest& request, int64_t skipped) {
  if (skipped == 0) return;
  const std::string count = std::to_string(skipped);
  const std::string_view file = request.name_files ? request.file : "";
  print_message(program, {file, request.name_files ? ": " : "", count,
                          skipped == 1 ? " match skipped" : " matches skipped",
                          ": the bytes at the patch position are not those of --expect"});
}

}  // namespace

namespace {

// "PROGRAM: FILE: is the rules file" (or the patch file) when the file open
// on `fd` is one of those the run reads its request from. False then.
bool not_a_request_file(const PatcherKind& kind, const OptionRequest& request,
                        const struct stat& file) {
  for (const auto& [name, what] : {std::pair{request.rules_file, "the rules file (--rules)"},
                                   std::pair{request.patch_file, "the patch file (--apply)"}}) {
    struct stat named {};
    if (name == nullptr || stat(name, &named) != 0 || !same_file(file, named)) continue;
    print_message(kind.name, {request.file, ": is ", what});
    return false;
  }
  return true;
}

// Opens request.file for the run, after the handlers of a stop (set once a
// run). -1 after printing why not.
int open_target(const PatcherKind& kind, const OptionRequest& request, int64_t& size) {
  static bool stops_caught = false;
  if (!stops_caught && !catch_stops(kind.name)) return -1;
  stops_caught = true;
  struct stat file {};
  const int fd = open_existing(request.file, request.dry_run, &file);
  if (fd < 0) {
    print_message(kind.name, {request.file, ": ", std::strerror(errno)});
    return -1;
  }
  size = S_ISREG(file.st_mode) ? file.st_size : -1;
  if (output_is_file(file)) {
    close(fd);
    print_message(kind.name, {request.file, ": standard output is the file being patched"});
    return -1;
  }
  if (!not_a_request_file(kind, request, file)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Takes the one-writer lock on `fd`, request.file open for a live run (a
// dry run takes none). False, `fd` closed, after printing why not.
bool lock_target(const PatcherKind& kind, const OptionRequest& request, int fd) {
  if (request.dry_run || take_write_lock(kind.name, request.file, fd)) return true;
  close(fd);
  return false;
}

// Where the replacements of `request` go: `journal` when it keeps one, the
// list when it prints one.
Sinks sinks_for(const OptionRequest& request, Journal& journal) {
  Sinks sinks;
  sinks.journal = request.log != nullptr ? &journal : nullptr;
  sinks.list = request.list;
  if (request.name_files) sinks.prefix = std::string(request.file) + ":";
  return sinks;
}

// Ends the program by `signal_number`, a stop request's, once `journal`
// (when there is one) is closed and the count lines held are written.
[[noreturn]] void end_by_stop(const PatcherKind& kind, Journal* journal, int signal_number) {
  if (journal != nullptr) static_cast<void>(journal_close(*journal));
  static_cast<void>(flush_counts(kind.name));
  patch_end_by_signal(signal_number);
}

// A stop request that came while the file before was done ends the run
// before the next one is opened, the journal closed first.
void end_if_stopped(const PatcherKind& kind, RunState& log) {
  if (stop_signal != 0) end_by_stop(kind, log.begun ? &log.journal : nullptr, stop_signal);
}

// Makes `log` record the file open on `fd`: its journal created with the
// first file that can be recorded, or a section of its own after the
// others. False after printing why not; log.failed when no later file can
// be recorded either.
bool log_file(const PatcherKind& kind, const OptionRequest& request, RunState& log, int fd) {
  if (!log.begun) {
    log.begun = journal_create(log.journal, kind.name, request.log, fd, request.file);
    log.failed = !log.begun && log.journal.error != 0;
    return log.begun;
  }
  if (journal_next_file(log.journal, fd, request.file)) return true;
  log.failed = log.journal.error != 0;
  return false;
}

// The control of a run whose replacements go to `sinks`.
ScanControl control_for(const OptionRequest& request, Sinks& sinks, Progress& progress) {
  ScanControl control;
  control.stop = &stop_signal;
  control.progress = show_progress;
  control.progress_context = &progress;
  if (sinks.journal != nullptr || sinks.list)
    control.sink =
        ScanSink{take_changes, &sinks, sinks.journal != nullptr ? changes_durable : nullptr};
  control.dry_run = request.dry_run;
  return control;
}

// Whether the count lines of `request` are held: with several files, no list
// and standard output no terminal.
bool hold_counts(const OptionRequest& request) {
  return request.name_files && !request.list && !output_is_terminal();
}

// Ends a run with `outcome`: the count or the fault, the journal's end,
// the end by a stop signal. Returns the exit status.
int end_run(const PatcherKind& kind, const OptionRequest& request, const ScanOutcome& outcome,
            Journal& journal, Sinks& sinks) {
  bool ok = outcome.end != ScanEnd::scan_fault;
  if (ok) {
    ok = print_count(kind.name, sinks.prefix, outcome.count, hold_counts(request));
  } else {
    report_fault(kind.name, request.file, outcome, sinks);
  }
  if (sinks.journal != nullptr && outcome.end != ScanEnd::scan_fault && !journal_end(journal))
    ok = false;
  // A stop request, also one that came after the last step of the scan or
  // during the list or the count, ends the program: the journal is closed
  // first.
  const int stopped = outcome.end == ScanEnd::scan_stopped ? outcome.stop_signal : stop_signal;
  if (stopped != 0) end_by_stop(kind, sinks.journal, stopped);
  if (!ok) return 2;
  return outcome.count > 0 ? 0 : 1;
}

// "PROGRAM: FILE: ..." for a patch that does not fit the file.
void report_refusal(std::string_view program, const char* file, const ApplyOutcome& outcome) {
  const ScanChange& change = outcome.refused_change;
  const std::string offset = std::to_string(change.offset);
  if (outcome.past_end) {
    print_message(program, {file, ": the patch changes offset ", offset,
                            ", past the end of the file: nothing written"});
    return;
  }
  const auto hex = [](uint8_t byte) {
    std::string text;
    append_hex(text, std::span(&byte, 1));
    return text;
  };
  const std::string found = hex(outcome.found);
  const std::string before = hex(change.before);
  const std::string after = hex(change.after);
  print_message(
      program, {file, ": the byte at offset ", offset, " holds ", found,
                ", neither the patch's old ", before, " nor its new ", after, ": nothing written"});
}

}  // namespace

int option_patch(const PatcherKind& kind, const OptionRequest& request, RunState& log) {
  end_if_stopped(kind, log);
  if (!log.rules) log.rules = rule_set(kind, request);
  const RuleSet& set = *log.rules;
  int64_t size = -1;
  const int fd = open_target(kind, request, size);
  if (fd < 0) return 2;
  Journal& journal = log.journal;
  Sinks sinks = sinks_for(request, journal);
  // With the list on the same terminal the progress line would break it up.
  Progress progress{kind.name, error_is_terminal() && !(request.list && output_is_terminal()),
                    progress_start(), 0};
  ScanControl control = control_for(request, sinks, progress);
  control.ranking = &log.ranking;
  control.rule_plan = &log.rule_plan;
  control.size = size;
  // The scan's memory before the journal: a run without the memory for it
  // leaves no journal behind.
  ScanMemory memory = scan_memory(set, control, log);
  const bool unlocked = !request.dry_run && found_nowhere(fd, set, size, memory, log.ranking);
  if (!unlocked && !lock_target(kind, request, fd)) return 2;
  if (request.log != nullptr && !log_file(kind, request, log, fd)) {
    close(fd);
    return 2;
  }
  if (unlocked) return end_run(kind, request, closed_unchanged(fd), journal, sinks);
  const RuleOutcome ruled = run_scan(fd, set, memory, control);
  erase_progress(progress);
  report_skipped(kind.name, request, ruled.skipped);
  return end_run(kind, request, ruled.scan, journal, sinks);
}

bool finish_files(const PatcherKind& kind, RunState& log) {
  bool ok = !log.begun || journal_close(log.journal);
  if (!flush_counts(kind.name)) ok = false;
  if (stop_signal != 0) patch_end_by_signal(stop_signal);
  return ok;
}

int combined_status(int status, int next) {
  if (status == 2 || next == 2) return 2;
  return status == 0 || next == 0 ? 0 : 1;
}

int option_apply(const PatcherKind& kind, const OptionRequest& request, const char* patch,
                 RunState& log) {
  end_if_stopped(kind, log);
  if (!log.patch) {
    std::vector<ScanChange> read;
    std::string error;
    if (!read_patch_file(patch, read, error)) {
      print_message(kind.name, {error});
      log.failed = true;  // the same for every file: the run stops
      return 2;
    }
    log.patch = std::move(read);
  }
  const std::vector<ScanChange>& changes = *log.patch;
  int64_t size = -1;
  const int fd = open_target(kind, request, size);
  if (fd < 0 || !lock_target(kind, request, fd)) return 2;
  std::vector<ScanChange> wanted;
  ApplyOutcome outcome = apply_check(fd, changes, wanted);
  if (outcome.refused || outcome.scan.end == ScanEnd::scan_fault) {
    close(fd);
    if (outcome.refused) {
      report_refusal(kind.name, request.file, outcome);
    } else {
      print_message(kind.name, {request.file, ": ", std::strerror(outcome.scan.error)});
    }
    return 2;
  }
  Journal& journal = log.journal;
  Sinks sinks = sinks_for(request, journal);
  Progress progress{kind.name, false, progress_start(), 0};
  const ScanControl control = control_for(request, sinks, progress);
  if (request.log != nullptr && !log_file(kind, request, log, fd)) {
    close(fd);
    return 2;
  }
  apply_write(fd, wanted, control, outcome);
  return end_run(kind, request, outcome.scan, journal, sinks);
}
