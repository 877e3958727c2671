// The patch scan: files and bytes only, no screen and no messages.
#pragma once

#include <array>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "scan/pattern.h"

enum class ScanEnd : uint8_t {
  scan_eof,      // every position has been visited
  scan_stopped,  // a stop request ended the scan between two blocks
  scan_fault,    // a read, write, sync or close of the file failed, or the sink refused
};

// What a fault happened on: the file scanned (or the sink), or the
// temporary file a dry run keeps replacements in (made in
// scan_temporary_folder()).
enum class ScanFaultAt : uint8_t {
  file,
  temporary,
};

struct ScanOutcome {
  int64_t count = 0;  // replacements made (in a dry run: that would have been made)
  ScanEnd end = ScanEnd::scan_eof;
  int stop_signal = 0;  // with scan_stopped: the number of the signal that stopped it
  // With scan_fault: the errno of the call that failed first (EINVAL for a
  // window shorter than the pattern, 0 for a refusing sink).
  int error = 0;
  ScanFaultAt fault_at = ScanFaultAt::file;  // with scan_fault: what the call failed on
};

// The folder a dry run makes its temporary file in: TMPDIR when that is set
// and not empty, else /tmp.
const char* scan_temporary_folder();

// One replacement: the byte at file position `offset` held `before` and gets
// `after` (the two may be equal).
struct ScanChange {
  int64_t offset = 0;
  uint8_t before = 0;
  uint8_t after = 0;
};

// Receives every counted replacement, in the order the replacements happen,
// in batches. A batch reaches the file only after `take` has returned true
// for it (and, when `durable` is set, after `durable` has returned true once
// after that `take`), and every change the scan writes has been in a batch; a
// replacement that never reaches the file because the file shrank away from
// it before its batch was taken is in no batch and is not counted. `take` or
// `durable` returning false makes the scan a fault with nothing more written.
// In a dry run the batches come just the same. A batch is never empty and
// holds at most 65,536 changes; there is about one per window of the file
// read (more where a window has more changes than that, and one more when a
// stop request ends the scan inside a window).
//
// Without `durable`, a batch must be durable when `take` returns. With it,
// `take` may only begin to make the batch durable, and `durable` waits until
// it is; the scan calls `durable` once for each batch taken, before the next
// `take` (a fault may end the scan first), and goes on reading and searching in between. The scan
// then reads its window as two halves in turn, a batch each (so about twice
// as many batches), while the patch positions stay within a half. The file may
// shrink between a `take` and the write-back: what the batch holds past the
// new end is then neither written nor counted.
struct ScanSink {
  bool (*take)(void* context, std::span<const ScanChange> changes) = nullptr;
  void* context = nullptr;
  bool (*durable)(void* context) = nullptr;
};

// What the scan checks and calls between two steps of its reads. Every member
// may be left empty.
// Which bytes of a pattern a scan found its candidates by, kept so that the
// scans of one pattern over many files rank them once.
struct ScanRanking {
  bool known = false;
  std::array<size_t, 3> index{};
  bool masked = false;
};

struct RuleCandidates;
struct RuleSet;

// A rule scan's plan of where to look (its groups of rules and their
// filters), made in its first step: the rule scans of other files with the
// same rule set (`set`, whose rules that scan found valid) take it instead
// of planning again, with the set's longest pattern and the number of its
// rules that may patch (a limit above 0, or none), which that scan counted.
struct RulePlan {
  std::shared_ptr<const RuleCandidates> candidates;
  const RuleSet* set = nullptr;
  size_t longest = 0;
  size_t active = 0;
  // The memory of the last scan's copy, which the next copy reuses.
  std::shared_ptr<RuleCandidates> spare;
};

struct ScanControl {
  // Set to a signal number (nonzero) by a signal handler to stop the scan.
  const volatile std::sig_atomic_t* stop = nullptr;
  // Called between steps with `progress_context`, the position reached and
  // the file's size.
  void (*progress)(void* context, int64_t position, int64_t size) = nullptr;
  void* progress_context = nullptr;
  // Where the replacements are reported, when anyone wants them.
  ScanSink sink;
  // Nothing is written to the file (it may be open for reading only); the
  // count, the batches and the outcome are those that the live scan gives.
  bool dry_run = false;
  // With a ranking known, the scan finds candidates by it instead of ranking
  // the pattern's bytes in its first step, where it then keeps its own. Only
  // for scans of one pattern; the result is the same either way.
  ScanRanking* ranking = nullptr;
  // The same for rule scans: with a plan made for the scan's rule set, the
  // scan takes it; else it keeps the one it makes in its place.
  RulePlan* rule_plan = nullptr;
  // The file's size as the caller found it just before the scan (a regular
  // file's, from the fstat of its open), or -1 for the scan to take it.
  int64_t size = -1;
};

// The window size the scan wants for a pattern of `length` bytes: 256 KiB
// (a block that stays in the second-level cache), or 4 MiB when the scan
// hands its changes to a sink that pays for each batch (`batched_sink`: a
// journal syncs once a batch, and a batch is written back once a window, or
// once a half of it for a sink that makes its batches durable late);
// at least 4 × length + 4 either way (524,288 for the longest pattern patchw
// builds, 131,071 bytes). Any window of at least length + 1 bytes gives the
// same result, only slower.
size_t patch_window_size(size_t length, bool batched_sink);

// A window of patch_window_size bytes for a scan with `control`, not zeroed:
// only what the scan reads into it ever takes memory.
struct ScanWindow {
  std::unique_ptr<uint8_t[]> bytes;
  std::span<uint8_t> span;
};
ScanWindow patch_window(size_t length, const ScanControl& control);

// Visits every position of the file open on `fd` from 0 in turn; where the
// bytes there match `pattern` (read after every earlier replacement), the byte
// at position + offset becomes `code` and is counted, unless that lies at or
// past the end of the file. The result is that of one window read per
// position, but the file is read into `window` (the caller's buffer, at least
// pattern.bytes.size() + 1 bytes; patch_window_size is right) in steps of up
// to 256 KiB, each searched as soon as it is read, and the replacements of a
// window are written back in runs once it is full (or the file ends, or the
// record of pending replacements is full, or a stop request comes). A stop
// request and the progress are looked at between steps. Before each write-back the file's
// current size is taken: nothing is written at or past it and what is dropped
// is not counted, so the file never grows. A replacement whose byte holds the
// code already is counted and reported like any other, but the file need not
// be rewritten there. A dry run that has more replacements pending past the
// window than it keeps in memory (32,768 series of runs that recur at one distance) keeps
// the rest in an unlinked temporary file in TMPDIR (or /tmp); a failure there
// is a fault too. An empty pattern writes nothing; one that is not well
// formed (pattern_well_formed) is a fault with EINVAL. Candidates are found
// by the pattern's rarest bytes that must match exactly, so a masked pattern
// with a few of those is searched as fast as a literal one.
// The scan closes `fd` in every case; a failed close is a fault. `offset`
// may be anything from 0 to INT64_MAX (a negative one writes nothing).
ScanOutcome patch_scan(int fd, const Pattern& pattern, std::span<uint8_t> window, int64_t offset,
                       uint8_t code, const ScanControl& control = {});

// Whether `pattern` matches nowhere in `bytes`, searched as patch_scan
// searches: by the rarest bytes that `ranking` keeps, or, where it knows
// none (or is nullptr), ranked in `bytes` (and then kept in it). An empty
// pattern matches nowhere; one that is not well formed is never said to.
bool pattern_absent(const Pattern& pattern, std::span<const uint8_t> bytes,
                    ScanRanking* ranking = nullptr);
