// The option mode of both patchers: the request comes from the command line,
// nothing is drawn and no key is read; the count goes to standard output and
// every message to standard error.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "cli/values.h"
#include "cli/write_lock.h"
#include "journal/journal.h"
#include "patch/kind.h"
#include "patch/rules_file.h"
#include "scan/rule.h"
#include "scan/rule_scan.h"

// What the command line asks for: one rule from the options, or the rules of
// a rules file, tried in order at every position.
struct OptionRequest {
  const char* file = nullptr;
  std::vector<RuleLine> rules;  // patterns before kind.build
  ByteRange range;              // where a match may start
  uint8_t filler = 0;           // for kind.build
  bool dry_run = false;
  bool list = false;          // print "OFFSET OLD NEW" for each replacement
  const char* log = nullptr;  // the journal to keep, or nullptr
  // With several files: each count line and list line begins "FILE:".
  bool name_files = false;
  // The rules file and the patch file, which no run may patch (or nullptr).
  const char* rules_file = nullptr;
  const char* patch_file = nullptr;
};

// What a run over one or more files keeps from file to file: the journal
// (request.log), created with the first file that opens, a section for each
// file after it; and what is the same for every file, made once.
struct RunState {
  Journal journal;
  bool begun = false;
  bool failed = false;  // no other file can be done (its journal or patch failed): the run stops
  ScanRanking ranking;  // of the pattern's bytes, by the first file's scan
  RulePlan rule_plan;   // of where the rules' scan looks, by the first file's
  // Made for the first file and kept for the others: the rules of the
  // request, and the changes of --apply's patch.
  std::optional<RuleSet> rules;
  std::optional<std::vector<ScanChange>> patch;
  // The scans' memory, made for the first file that needs it: the rules'
  // scan's, and the patch scan's window.
  RuleWindow rule_window;
  ScanWindow patch_window;
};

// Ends a run over one or more files: closes its journal, if one was begun,
// and writes the count lines still held. False after printing a failure;
// a stop request that came meanwhile ends the program by its signal.
bool finish_files(const PatcherKind& kind, RunState& log);

// Patches request.file as asked, recorded in `log` when request.log is set,
// and returns the exit status: 0 when a byte was replaced, 1 when none was,
// 2 on an error. Matches that a guard left alone are counted on standard
// error. A scan stopped by SIGINT or SIGTERM prints its count, closes the
// journal and ends the program by that signal.
int option_patch(const PatcherKind& kind, const OptionRequest& request, RunState& log);

// The status of a run over several files, as grep gives it: 2 when any file
// had an error, else 0 when any byte was replaced, else 1. `status` is that
// of the files so far (1 before the first), `next` that of one more file.
int combined_status(int status, int next);

// Applies the patch file `patch` (a list that --list printed, or an undo
// journal) to request.file forward: every recorded byte must hold its old
// value (then it gets its new one) or its new one (then it is done);
// otherwise nothing is written, status 2 and a message naming the offset.
// The dry run, the list and the journal of `request` work as for a scan.
// Returns the exit status as option_patch does.
int option_apply(const PatcherKind& kind, const OptionRequest& request, const char* patch,
                 RunState& log);
