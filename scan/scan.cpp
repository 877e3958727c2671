// The driver of the patch scan: the window read step by step, searched,
// written back and begun again until the file ends or a stop request comes.
#include "scan/scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "scan/pattern.h"
#include "scan/scan_internal.h"
#include "scan/scan_path.h"
#include "scan/scan_testing.h"
#include "scan/search/search.h"

// How the scan gets the result of one window read per position at the speed
// of a plain read of the file:
// - The file is read into the caller's window. The window's last bytes that
//   later positions still need are moved to the front before the next
//   window is read, so no position is compared twice and none is skipped.
// - A window is filled in steps of 256 KiB, and each step is searched right
//   after its read, while it is still in the second-level cache; the
//   replacements of the whole window are written back once it is full. So
//   the size of a write-back batch (and of a sink's batch: a journal syncs
//   once per batch) is that of the window, while the search runs at the speed
//   of small blocks. Without a sink the programs take a window of one step.
// - While the offset is small next to the window, the kept bytes reach from
//   the next position to its patch position, so every replacement lands in
//   the window itself and every later window sees it.
// - With a larger offset a patch position may lie past the window. Patch
//   positions grow strictly with the position and every replacement writes the
//   same byte, so those replacements gather into runs of `code` bytes that
//   reach the file before that part of it is read. A dry run keeps those runs
//   in a queue instead and lays them over the bytes as they are read. Such a
//   window is filled in steps only when no patch position can fall in a
//   later step of the same window (the offset is at least the window's size);
//   otherwise it is read at once.
// - With a sink that makes its batches durable on its own time (a journal
//   syncs on a thread of its own), the window is two halves used in turn:
//   when one is full its batch goes to the sink, the bytes still needed are
//   copied to the front of the other, and that one is read and searched while
//   the batch becomes durable; the full half is written back only then, and
//   always before the next. Only while patch positions stay in the half.
// - A live scan without a sink has written every replacement to the file
//   once a window is written back, so the file then holds what the window
//   would. From there up to the next match it searches the file's cached
//   pages through a read-only mapping of a few MiB (mapped.cpp) instead of
//   reading them into the window: no copy, where the copy is most of the
//   time when matches are rare. The window is read again from the match on.
// - Every replacement of a window is first recorded as runs of adjacent patch
//   positions (and, for a sink, one change each). Once the window is full, or
//   earlier when the record is full or a stop request ends the scan, the
//   record is cut at the file's current size, handed to the sink and written
//   back: a file that shrank is never written past its end and what is
//   dropped is not counted.
// - Candidates are found by the pattern's three rarest bytes (ranked by how
//   often they occur in the file's first step), tested at 16 or 32
//   positions at once (the search path is chosen once for the processor),
//   and confirmed with a full comparison; a one-byte pattern is found with
//   memchr. The position right after a match is tried directly, so a file in
//   which every position matches costs a few instructions per position.
// - A replacement whose byte holds the code already changes nothing: a record
//   whose replacements in the window are all of that kind writes nothing
//   back there (it is counted and reported all the same).

ScanHook scan_testing_hook = nullptr;
size_t scan_testing_step = 0;
size_t scan_testing_queue_series = 0;
size_t scan_testing_spill_series = 0;
ScanTrace scan_testing_trace;

namespace {

// Closes the file (and a spill file) and gives the outcome: a fault when a
// close fails. A fault keeps the errno of the call that failed first.
ScanOutcome finish(Scan& scan, ScanEnd end, int stop_signal) {
  const bool faulted = end == ScanEnd::scan_fault;
  ScanOutcome outcome{scan.count, end, stop_signal, faulted ? scan.error : 0,
                      faulted ? scan.fault_at : ScanFaultAt::file};
  const auto checked = [&outcome](bool closed, ScanFaultAt what) {
    if (closed || outcome.end == ScanEnd::scan_fault) return;
    outcome.error = errno;
    outcome.end = ScanEnd::scan_fault;
    outcome.fault_at = what;
  };
  checked(end_mapped(scan), ScanFaultAt::file);
  checked(close_spill(scan), ScanFaultAt::temporary);
  checked(close(scan.fd) == 0, ScanFaultAt::file);
  return outcome;
}

// Takes the well-formed `pattern` into the scan: its bytes as the search
// compares them, and whether they are literal or one byte repeated.
void take_pattern(Scan& scan, const Pattern& pattern) {
  const bool literal = pattern_is_literal(pattern);
  if (literal) {
    scan.pattern = pattern.bytes;
  } else {
    scan.masked_bytes = pattern.bytes;
    for (size_t index = 0; index < pattern.bytes.size(); ++index)
      scan.masked_bytes[index] &= pattern.mask[index];
    scan.pattern = scan.masked_bytes;
  }
  scan.needle.bytes = scan.pattern.data();
  scan.needle.mask = pattern.mask.data();
  scan.needle.length = scan.pattern.size();
  scan.needle.literal = literal;
  const std::span<const uint8_t> bytes = scan.pattern;
  scan.uniform =
      literal && !bytes.empty() &&
      std::all_of(bytes.begin(), bytes.end(), [&](uint8_t byte) { return byte == bytes[0]; });
}

// The pattern's bytes that the ranking `kept` holds, or else those rarest in
// the first bytes of `bytes` (then kept in `kept`, unless it is nullptr).
RareBytes rare_bytes_kept(const Pattern& pattern, std::span<const uint8_t> bytes,
                          ScanRanking* kept) {
  if (kept != nullptr && kept->known) return {kept->index, kept->masked};
  const RareBytes rare =
      rank_rare_bytes(pattern, bytes.first(std::min(bytes.size(), rarity_sample)));
  if (kept != nullptr) *kept = {true, rare.index, rare.masked};
  return rare;
}

// Ranks the pattern's bytes by how rare they are in the window's first bytes
// (or takes the ranking `kept` holds), for the search to find candidates by.
void rank(Scan& scan, const Pattern& pattern, ScanRanking* kept) {
  const auto held = static_cast<size_t>(scan.end - scan.base);
  const RareBytes rare = rare_bytes_kept(pattern, scan.window.first(held), kept);
  scan.needle.rare = rare.index;
  scan.needle.rare_masked = rare.masked;
  scan_testing_trace = {rare.index, rare.masked, scan.kernels->path};
}

}  // namespace

size_t patch_window_size(size_t length, bool batched_sink) {
  return std::max(batched_sink ? batched_window : step_size, 4 * length + 4);
}

ScanWindow patch_window(size_t length, const ScanControl& control) {
  const size_t size = patch_window_size(length, control.sink.take != nullptr);
  ScanWindow window{std::unique_ptr<uint8_t[]>(new uint8_t[size]), {}};
  window.span = std::span(window.bytes.get(), size);
  return window;
}

ScanOutcome patch_scan(int fd, const Pattern& pattern, std::span<uint8_t> window, int64_t offset,
                       uint8_t code, const ScanControl& control) {
  Scan scan;
  scan.fd = fd;
  scan.window = window;
  scan.offset = offset;
  scan.code = code;
  scan.dry_run = control.dry_run;
  scan.sink = control.sink;
  scan.kernels = &search_kernels(scan_path());
  if (!pattern_well_formed(pattern)) {
    scan.error = EINVAL;
    return finish(scan, ScanEnd::scan_fault, 0);
  }
  take_pattern(scan, pattern);
  const size_t length = pattern.bytes.size();
  if (length == 0 || offset < 0) return finish(scan, ScanEnd::scan_eof, 0);
  if (window.size() < length) {
    scan.error = EINVAL;
    return finish(scan, ScanEnd::scan_fault, 0);
  }
  if (!start_size(fd, control.size, scan.size)) {
    fault(scan);
    return finish(scan, ScanEnd::scan_fault, 0);
  }

  const bool record = scan.sink.take != nullptr;
  const int64_t reach = std::max(int64_t(length) - 1, offset);
  // A sink that makes its batches durable on its own time gets the window as
  // two halves: one half's batch becomes durable while the next is read and
  // searched. Only while every patch position lands in the half itself: far
  // runs must reach the file before it is read on.
  const size_t half = window.size() / 2;
  if (record && scan.sink.durable != nullptr && !scan.dry_run && reach <= int64_t(half / 2) &&
      half > length) {
    scan.halved = true;
    scan.halves = {window.first(half), window.subspan(half, half)};
    scan.window = scan.halves[0];
  }
  const bool targets_kept = reach <= int64_t(scan.window.size() / 2);
  const size_t step = step_for(scan, scan.window.size(), targets_kept);
  // Past the first window, a live scan without a sink searches the file
  // through a mapping up to each next match (mapped.cpp) where the file is
  // larger than a window.
  scan.mapped = !scan.dry_run && !record && scan.size > int64_t(scan.window.size());
  size_t next = 0;  // the window index of the next position to visit
  bool ranked = false;
  int64_t reported = 0;
  for (;;) {
    bool passed = false;  // a mapped piece passed, no match in it
    if (scan.mapped && ranked && scan.end == scan.base && scan.base < scan.size &&
        !skip_mapped(scan, passed)) {
      return finish(scan, ScanEnd::scan_fault, 0);
    }
    if (passed) {
      if (scan.base >= scan.size) break;
    } else {
      if (!read_step(scan, step)) return finish(scan, ScanEnd::scan_fault, 0);
      const size_t visited = visit_end(scan, targets_kept);
      if (visited > next) {
        if (!ranked) rank(scan, pattern, control.ranking);
        ranked = true;
        if (!scan_step(scan, next, visited - 1)) return finish(scan, ScanEnd::scan_fault, 0);
        next = visited;
      }
      // A window whose changes have filled the record once already is
      // written back and begun again at the front: where every position
      // matches, the window stays as small as a step or two (the callers
      // leave its memory untouched until it is read into), and the batches
      // are as large as they were.
      const bool crowded = scan.wrote_early;
      const bool full = scan.end - scan.base == int64_t(scan.window.size());
      // Matches are sparse when none lies past the window's first quarter:
      // a mapping then passes the bytes up to the next one.
      const bool sparse = !crowded && (scan.runs.empty() || scan.runs.back().begin - scan.offset <
                                                                scan.base + int64_t(step / 4));
      if (scan.halved && full && !crowded && scan.end < scan.size) {
        if (!hand_off(scan, next)) return finish(scan, ScanEnd::scan_fault, 0);
        next = 0;
      } else if (scan.end >= scan.size || full || crowded) {
        if (!write_back(scan)) return finish(scan, ScanEnd::scan_fault, 0);
        if (scan.end >= scan.size) break;
        keep_tail(scan, next);
        next = 0;
        scan.wrote_early = false;
        // Every replacement has reached the file: a mapping shows the bytes
        // kept as they are.
        if (scan.mapped && sparse) scan.end = scan.base;
      }
    }
    if (control.stop != nullptr && *control.stop != 0) {
      // What this window has replaced so far goes to the file first.
      if (!write_back(scan)) return finish(scan, ScanEnd::scan_fault, 0);
      return finish(scan, ScanEnd::scan_stopped, *control.stop);
    }
    tell_progress(control, scan.base + static_cast<int64_t>(next), scan.size, reported);
  }
  return finish(scan, ScanEnd::scan_eof, 0);
}

bool pattern_absent(const Pattern& pattern, std::span<const uint8_t> bytes, ScanRanking* ranking) {
  if (!pattern_well_formed(pattern)) return false;
  const size_t length = pattern.bytes.size();
  if (length == 0 || bytes.size() < length) return true;
  Scan scan;
  take_pattern(scan, pattern);
  const RareBytes rare = rare_bytes_kept(pattern, bytes, ranking);
  scan.needle.rare = rare.index;
  scan.needle.rare_masked = rare.masked;
  const size_t last = bytes.size() - length;
  return find_match(scan.needle, search_kernels(scan_path()), bytes.data(), 0, last) > last;
}

bool file_size_now(int fd, int64_t& size) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return false;
  if (S_ISREG(info.st_mode)) {
    size = info.st_size;
    return true;
  }
  const off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0) return false;
  size = end;
  return true;
}

bool start_size(int fd, int64_t known, int64_t& size) {
  if (known >= 0) {
    size = known;
  } else if (!file_size_now(fd, size)) {
    return false;
  }
  // The file is read once from start to end: a larger read-ahead for a file
  // that is not cached. Only advice: where it fails (a device that takes
  // none) the scan is just as right.
  if (size > int64_t{step_size}) static_cast<void>(posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL));
  return true;
}

int open_scratch_file() {
  const char* const folder = scan_temporary_folder();
  const int fd = open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // A file system without O_TMPFILE: a named file, unlinked at once.
  std::string name = std::string(folder) + "/patch-scan.XXXXXX";
  const int named = mkostemp(name.data(), O_CLOEXEC);
  if (named < 0) return -1;
  if (unlink(name.c_str()) == 0) return named;
  const int failure = errno;
  close(named);
  errno = failure;
  return -1;
}
