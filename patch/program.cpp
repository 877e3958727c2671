#include "patch/program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/values.h"
#include "cli/vector_path.h"
#include "conkit/cells.h"
#include "conkit/cp866.h"
#include "fileio/fileio.h"
#include "journal/journal.h"
#include "patch/decimal.h"
#include "patch/end_by_signal.h"
#include "patch/file_list.h"
#include "patch/form_run.h"
#include "patch/option_mode.h"
#include "patch/option_table.h"
#include "patch/request.h"
#include "scan/scan_path.h"

namespace {

// What the options of both modes have in common, after --help and --version.
constexpr std::string_view options_help =
    "\n"
    "Patching without the form (a fragment, --offset and the bytes written; or\n"
    "--rules; or --apply):\n"
    "      --fragment=TEXT  the fragment, typed in the locale's coding\n"
    "      --hex=HEX        the fragment as hex bytes: \"de ad 00 0d\", \"de:ad\";\n"
    "                         ?? is any byte, 4? and ?A half a byte (one hex\n"
    "                         digit at least must be fixed)\n"
    "      --fragment-file=PATH\n"
    "                       the fragment as the bytes of the file PATH, exactly\n"
    "                         as they are (1 to 65536 of them)\n"
    "      --encoding=NAME  what the text of --fragment, --write-text and a\n"
    "                         rules file becomes: CP866 (the default), CP1251,\n"
    "                         KOI8-R, UTF-16LE ... any name iconv -l lists\n"
    "      --offset=N       the bytes are written from N bytes after the first\n"
    "                         byte of each match (N from 0 to 9223372036854775807)\n"
    "      --code=N         the byte written there: 0 to 255, or 0x00 to 0xFF\n"
    "      --write=HEX      the bytes written from there on, in hex; ?? keeps\n"
    "                         the byte the file holds\n"
    "      --write-text=TEXT\n"
    "                       the bytes written, as text converted as --fragment\n"
    "      --expect=HEX     patch a match only where the bytes to be written\n"
    "                         over hold these (as long as the write; ?? and\n"
    "                         half bytes allowed); the matches skipped are\n"
    "                         counted on standard error\n"
    "      --max-count=N    patch the first N matches that pass --expect, then\n"
    "                         stop reading\n"
    "      --range=FROM:TO  only matches that start at FROM or after, before TO\n"
    "                         (either may be left out)\n"
    "      --rules=RULES    the rules of the file RULES, one a line:\n"
    "                         PATTERN OFFSET WRITE [expect=HEX] [max=N]\n"
    "      --apply=PATCH    apply a list printed by --list, or an undo journal,\n"
    "                         to FILE: every byte is checked first, and nothing\n"
    "                         is written unless each holds its old or new value\n"
    "      --list           before the count, print \"OFFSET OLD NEW\" for each\n"
    "                         byte replaced (decimal offset, hex bytes)\n"
    "      --files0-from=F  patch the files named in F (- for standard input),\n"
    "                         each name ended by a NUL byte, as find -print0\n"
    "                         writes them, instead of FILE operands\n"
    "      --filler=FILLER  patchw: FILLER as an option; every operand is then\n"
    "                         a FILE\n"
    "With several files each count line is FILE:COUNT and each list line\n"
    "FILE:OFFSET OLD NEW; a file that fails is reported and the others are done.\n"
    "\n"
    "With or without the form:\n"
    "      --dry-run        write nothing; FILE is only read\n"
    "      --undo-log=LOG   record every change in the new file LOG before it\n"
    "                         reaches FILE (one LOG for all the files of a run)\n"
    "      --undo=LOG       restore the files given, or with none every file LOG\n"
    "                         names, print the count of bytes restored (FILE:COUNT\n"
    "                         for several), and exit\n"
    "      --force          with --undo: restore even a file changed since, or\n"
    "                         another file: each recorded byte that holds its\n"
    "                         new value gets its old one, the counts on stderr\n"
    "      --help           display this help and exit\n"
    "      --version        output version information (and the search path\n"
    "                         a scan takes) and exit\n"
    "\n"
    "Without the form the count of bytes replaced is printed on standard output,\n"
    "messages on standard error.  Exit status is 0 if a byte was replaced, 1 if\n"
    "none was, 2 if an error occurred in any file (with --undo: 0 once every\n"
    "file is restored); a scan stopped by SIGINT or SIGTERM ends the program by\n"
    "that signal.  With no option at all the form's messages and statuses are\n"
    "those of the manual page.\n";

int print_help(const PatcherKind& kind) {
  std::string text(kind.usage);
  text += options_help;
  if (print_out(text)) return 0;
  print_write_error(kind.name, errno);
  return 2;
}

constexpr std::string_view path_variable = "PATCH_SCAN_PATH";

// The search paths this processor runs, best first.
std::vector<std::string_view> runnable_scan_paths() {
  std::vector<std::string_view> names;
  for (const ScanPath path : {ScanPath::avx2, ScanPath::sse2, ScanPath::scalar}) {
    if (scan_path_supported(path)) names.push_back(scan_path_name(path));
  }
  return names;
}

// One warning on standard error when PATCH_SCAN_PATH names no path this
// processor runs (the scan then takes the best one); nothing otherwise.
void warn_of_scan_path(const PatcherKind& kind) {
  const std::string warning =
      vector_path_warning(path_variable, std::getenv("PATCH_SCAN_PATH"), runnable_scan_paths());
  if (!warning.empty()) print_message(kind.name, {warning});
}

// The version, with the line that names the search path a scan would take.
int print_version_of(const PatcherKind& kind) {
  const std::string line = vector_path_line(path_variable, scan_path_name(scan_path()));
  if (print_version(kind.name, line)) return 0;
  print_write_error(kind.name, errno);
  return 2;
}

// patchw's FILLER, the second operand, as the form has always read it (its
// low 8 bits; no text is refused); 0 for patchb.
uint8_t filler_of(const PatcherKind& kind, std::span<const std::string_view> operands) {
  if (kind.operands < 2) return 0;
  return static_cast<uint8_t>(patch_decimal(reinterpret_cast<const uint8_t*>(operands[1].data())));
}

// Removes the journal that this run created, when its name still leads to
// it, and closes it: the run ended before its scan started, so the journal
// holds no record.
void discard_journal(Journal& journal) {
  struct stat created {};
  struct stat named {};
  // Whatever failed here, the journal stays behind, header only, which an
  // undo restores nothing from.
  if (fstat(journal.fd, &created) == 0 && lstat(journal.name.c_str(), &named) == 0 &&
      same_file(created, named)) {
    static_cast<void>(unlink(journal.name.c_str()));
  }
  static_cast<void>(journal_close(journal));
}

// The form's mode with `operands` of which there are enough (FILE, and
// patchw's FILLER), with the dry run of `options` and a journal in `log`
// unless that is nullptr. A run that ends before its scan starts (the keys
// ended, the screen is too small, the request is refused) leaves no journal.
int form_mode(const PatcherKind& kind, std::span<const std::string_view> operands,
              const FormRun& options, const char* log) {
  FormRun run = options;
  run.kind = &kind;
  run.filler = filler_of(kind, operands);  // before the file is opened
  const int fd = patch_open(operands[0].data(), run.dry_run);
  if (fd < 0) return 255;
  if (!run.dry_run && !take_write_lock(kind.name, operands[0].data(), fd)) {
    close(fd);
    return 2;
  }
  Journal journal;
  if (log != nullptr) {
    if (!journal_create(journal, kind.name, log, fd, operands[0])) {
      close(fd);
      return 2;
    }
    run.sink = journal_sink(journal);
  }
  bool scanned = false;
  int status = 0;
  try {
    status = patch_form(fd, run, scanned);
  } catch (const std::bad_alloc&) {
    if (log != nullptr && !scanned) discard_journal(journal);
    throw;
  }
  if (log != nullptr && !scanned) {
    discard_journal(journal);
  } else if (log != nullptr) {
    // The run's end is recorded unless the scan failed ("File error.").
    const bool ended = status == 0 || status > 128;
    if (ended && !journal_end(journal) && status == 0) status = 2;
    if (!journal_close(journal) && status == 0) status = 2;
  }
  if (status == 128 + SIGINT || status == 128 + SIGTERM) patch_end_by_signal(status - 128);
  return status;
}

// Restores `file` from the journal `log` under the file's one-writer lock,
// held on a descriptor of its own for the whole undo. A file that cannot be
// opened here is left to the undo to report, in its own order of messages.
int undo_locked(const PatcherKind& kind, const char* log, const char* file, bool force) {
  const int fd = open_existing(file, false);
  if (fd >= 0 && !take_write_lock(kind.name, file, fd)) {
    close(fd);
    return 2;
  }
  const std::string_view files[] = {file};
  const int status = journal_undo(kind.name, log, files, force, FileLock{});
  // Nothing was written through this descriptor: its close loses nothing.
  if (fd >= 0) static_cast<void>(close(fd));
  return status;
}

// The operand count check of the new modes: exactly `wanted`, or up to
// `allowed`. False after printing the complaint.
bool operands_fit(const PatcherKind& kind, const ParsedArgs& parsed, size_t wanted,
                  size_t allowed) {
  if (parsed.operands.size() < wanted) {
    print_usage_error(
        kind.name,
        {wanted > 1 && parsed.operands.size() == 1 ? "missing FILLER operand" : "missing operand"});
    return false;
  }
  if (parsed.operands.size() > allowed) {
    print_usage_error(kind.name, {"extra operand '", parsed.operands[allowed], "'"});
    return false;
  }
  return true;
}

// The files an option-mode run patches: the FILE operands (patchw's first
// one alone, before its FILLER, without --filler), or the names that
// --files0-from reads. False after printing the complaint.
bool run_files(const PatcherKind& kind, const ParsedArgs& parsed, FileList& files) {
  const bool filler_option = given(parsed, Option::filler);
  if (filler_option && kind.operands < 2) {
    print_usage_error(kind.name, {"--filler is for patchw: patchb's fragments have no filler"});
    return false;
  }
  // Every operand is a FILE, unless patchw's FILLER is the last of two.
  const bool all_files = kind.operands < 2 || filler_option;
  if (given(parsed, Option::files0_from)) {
    if (!all_files) {
      print_usage_error(kind.name, {"--files0-from needs --filler: every name read is a FILE"});
      return false;
    }
    if (!parsed.operands.empty()) {
      print_usage_error(kind.name, {"extra operand '", parsed.operands[0],
                                    "': file operands cannot be combined with --files0-from"});
      return false;
    }
    return read_files0(kind.name, value_of(parsed, Option::files0_from).data(), files);
  }
  if (!all_files) {
    // The patch of --apply says which bytes: patchw's FILLER may stay.
    const size_t wanted = given(parsed, Option::apply) ? 1 : kind.operands;
    if (!operands_fit(kind, parsed, wanted, kind.operands)) return false;
    files.names.emplace_back(parsed.operands[0]);
    return true;
  }
  if (!operands_fit(kind, parsed, 1, SIZE_MAX)) return false;
  for (const std::string_view operand : parsed.operands)
    files.names.emplace_back(operand);
  return true;
}

// The filler patchw's fragments are interleaved with: --filler, or the
// FILLER operand, read alike (their low 8 bits; no text is refused).
uint8_t run_filler(const PatcherKind& kind, const ParsedArgs& parsed) {
  if (!given(parsed, Option::filler)) return filler_of(kind, parsed.operands);
  return static_cast<uint8_t>(
      patch_decimal(reinterpret_cast<const uint8_t*>(value_of(parsed, Option::filler).data())));
}

// --undo=LOG [FILE]...: the files named, or with none every file LOG names.
// A journal is a journal: patchw's FILLER may stay on the command line
// after its one FILE unless --filler is given.
int undo_files(const PatcherKind& kind, const ParsedArgs& parsed) {
  const char* const log = value_of(parsed, Option::undo).data();
  const bool force = given(parsed, Option::force);
  if (given(parsed, Option::filler) && kind.operands < 2) {
    print_usage_error(kind.name, {"--filler is for patchw: patchb's fragments have no filler"});
    return 2;
  }
  const bool filler_operand = kind.operands > 1 && !given(parsed, Option::filler);
  if (filler_operand && !operands_fit(kind, parsed, 0, kind.operands)) return 2;
  std::vector<std::string_view> files(parsed.operands.begin(), parsed.operands.end());
  if (filler_operand && files.size() > 1) files.resize(1);
  if (files.size() == 1) return undo_locked(kind, log, files[0].data(), force);
  return journal_undo(kind.name, log, files, force, FileLock{take_write_lock});
}

// Every run with at least one option.
int option_main(const PatcherKind& kind, const ParsedArgs& parsed) {
  const bool option_mode = asks_option_mode(parsed);
  if (const std::string_view complaint = option_conflict(parsed, option_mode); !complaint.empty()) {
    print_usage_error(kind.name, {complaint});
    return 2;
  }
  if (given(parsed, Option::undo)) {
    return undo_files(kind, parsed);
  }
  const char* const log =
      given(parsed, Option::undo_log) ? value_of(parsed, Option::undo_log).data() : nullptr;
  if (!option_mode) {
    if (!operands_fit(kind, parsed, kind.operands, kind.operands)) return 2;
    FormRun run;
    run.dry_run = given(parsed, Option::dry_run);
    return form_mode(kind, parsed.operands, run, log);
  }
  OptionRequest request;
  request.dry_run = given(parsed, Option::dry_run);
  request.list = given(parsed, Option::list);
  request.log = log;
  FileList files;
  if (!run_files(kind, parsed, files)) return 2;
  const bool apply = given(parsed, Option::apply);
  if (apply) {
    request.patch_file = value_of(parsed, Option::apply).data();
  } else {
    if (!read_request(kind, parsed, request)) return 2;
    request.filler = run_filler(kind, parsed);
    if (given(parsed, Option::rules)) request.rules_file = value_of(parsed, Option::rules).data();
  }
  request.name_files = files.names.size() + files.empty_names > 1;
  int status = files.empty_names > 0 ? 2 : 1;
  if (!apply) warn_of_scan_path(kind);
  RunState run_state;
  for (const std::string& name : files.names) {
    request.file = name.c_str();
    status =
        combined_status(status, apply ? option_apply(kind, request, request.patch_file, run_state)
                                      : option_patch(kind, request, run_state));
    // Without its journal, or its patch, no other file is patched.
    if (run_state.failed) break;
  }
  if (!finish_files(kind, run_state)) status = 2;
  return status;
}

// The whole run of patch_main.
int patch_run(int argc, char** argv, const PatcherKind& kind) {
  // Before anything is opened: FILE must never become standard input, output
  // or error. Without /dev/null nothing is safe to open.
  if (!keep_standard_descriptors()) return 255;
  const std::span<char* const> args(argv + 1, static_cast<size_t>(argc > 0 ? argc - 1 : 0));
  const ParsedArgs parsed = parse_args(args, option_table);
  // --help and --version take effect where they stand: an error in an
  // argument before them is reported instead.
  for (const OptionHit& hit : parsed.options) {
    if (hit.entry == index_of(Option::help)) return print_help(kind);
    if (hit.entry == index_of(Option::version)) return print_version_of(kind);
  }
  if (parsed.error != ArgsError::none) {
    print_args_error(kind.name, parsed, option_table);
    return 2;
  }
  if (parsed.options.empty()) {
    // Today's command line: extra operands are ignored.
    if (parsed.operands.size() < kind.operands) {
      con_message(kind.count_message);
      return 1;
    }
    return form_mode(kind, parsed.operands, FormRun{}, nullptr);
  }
  return option_main(kind, parsed);
}

}  // namespace

int patch_main(int argc, char** argv, const PatcherKind& kind) {
  try {
    return patch_run(argc, argv, kind);
  } catch (const std::bad_alloc&) {
    // Every object of the run is gone by now: the journal closed, the file
    // holding exactly what its batches wrote back.
    con_leave();
    print_out_of_memory(kind.name);
    return 2;
  }
}
