#include "patch/option_mode.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <csignal>
#include <cstring>
#include <string>

#include "cli/options.h"
#include "fileio/fileio.h"
#include "journal/journal.h"
#include "patch/end_by_signal.h"
#include "patch/pace.h"
#include "scan/scan.h"

namespace {

// Set by the handler of SIGINT and SIGTERM: the scan stops between blocks.
volatile std::sig_atomic_t stop_signal = 0;

extern "C" void note_stop(int signal_number) {
  stop_signal = signal_number;
}

// Makes SIGINT and SIGTERM stop the scan instead of ending the program. A
// signal that was ignored when the program started (a background job) stays
// ignored. False after printing why not.
bool catch_stops(std::string_view program) {
  for (const int signal_number : {SIGINT, SIGTERM}) {
    struct sigaction previous {};
    struct sigaction action {};
    action.sa_handler = note_stop;
    action.sa_flags = SA_RESTART;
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

// Where the replacements go: the journal first (durable before the file
// changes), then the list on standard output.
struct Sinks {
  Journal* journal = nullptr;
  bool list = false;
  std::string lines;
  int list_error = 0;  // errno of a failed write of the list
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
    for (const ScanChange& change : changes.subspan(from, std::min(slice, changes.size() - from)))
      append_record(sinks.lines, change.offset, std::span(&change.before, 1),
                    std::span(&change.after, 1));
    if (!print_out(sinks.lines)) {
      sinks.list_error = errno;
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

// Reports the failure that made the scan a fault, unless the journal does.
void report_fault(std::string_view program, const char* file, const ScanOutcome& outcome,
                  const Sinks& sinks) {
  if (sinks.list_error != 0) {
    print_message(program, {"write error: ", std::strerror(sinks.list_error)});
  } else if (sinks.journal == nullptr || sinks.journal->error == 0) {
    print_message(program,
                  {file, ": ", outcome.error != 0 ? std::strerror(outcome.error) : "file error"});
  }
}

bool print_count(std::string_view program, int64_t count) {
  std::array<char, 24> digits{};
  char* const end = std::to_chars(digits.data(), digits.data() + digits.size() - 1, count).ptr;
  *end = '\n';
  if (print_out({digits.data(), static_cast<size_t>(end + 1 - digits.data())})) return true;
  print_message(program, {"write error: ", std::strerror(errno)});
  return false;
}

}  // namespace

int option_patch(const PatcherKind& kind, const OptionRequest& request) {
  std::vector<uint8_t> pattern(kind.pattern_room(request.fragment.size()));
  pattern.resize(kind.build(request.fragment, request.filler, pattern));
  if (!catch_stops(kind.name)) return 2;
  const int fd = open_existing(request.file, request.dry_run);
  if (fd < 0) {
    print_message(kind.name, {request.file, ": ", std::strerror(errno)});
    return 2;
  }
  Journal journal;
  if (request.log != nullptr && !journal_create(journal, kind.name, request.log, fd)) {
    close(fd);
    return 2;
  }
  Sinks sinks;
  sinks.journal = request.log != nullptr ? &journal : nullptr;
  sinks.list = request.list;
  // With the list on the same terminal the progress line would break it up.
  Progress progress{kind.name, isatty(2) == 1 && !(request.list && isatty(1) == 1),
                    progress_start(), 0};
  ScanControl control;
  control.stop = &stop_signal;
  control.progress = show_progress;
  control.progress_context = &progress;
  if (sinks.journal != nullptr || sinks.list)
    control.sink =
        ScanSink{take_changes, &sinks, sinks.journal != nullptr ? changes_durable : nullptr};
  control.dry_run = request.dry_run;

  const ScanWindow window = patch_window(pattern.size(), control);
  const ScanOutcome outcome =
      patch_scan(fd, literal_pattern(pattern), window.span, request.offset, request.code, control);
  erase_progress(progress);
  bool ok = outcome.end != ScanEnd::scan_fault;
  if (ok) {
    ok = print_count(kind.name, outcome.count);
  } else {
    report_fault(kind.name, request.file, outcome, sinks);
  }
  if (sinks.journal != nullptr && !journal_close(journal)) ok = false;
  if (outcome.end == ScanEnd::scan_stopped) patch_end_by_signal(outcome.stop_signal);
  if (!ok) return 2;
  return outcome.count > 0 ? 0 : 1;
}
