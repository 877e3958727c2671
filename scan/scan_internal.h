// What the pieces of the patch scan share: its sizes, the state of one scan
// and the calls that one piece makes into another. Not for use outside scan/.
#pragma once

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "scan/pattern.h"
#include "scan/scan.h"
#include "scan/search/search.h"

// The bytes read and searched in one step: they stay in the second-level
// cache between the read and the search.
constexpr size_t step_size = 256 * 1024;

// A window of this size takes a sink's batches: few enough that a journal's
// syncs cost little next to the scan, small enough to keep memory at a few MiB.
// A sink that syncs late gets a batch per half of it.
constexpr size_t batched_window = 4 * 1024 * 1024;

// Runs of the window closer than this are written back as one: rewriting a
// few unchanged bytes is cheaper than one more system call.
constexpr int64_t run_gap = 16 * 1024;

// The file bytes that one mapping of a live scan without a sink takes
// (mapped.cpp): its pages count as the program's memory while mapped, so it
// stays at a few MiB, and the calls around it cost little next to its
// search. Two MiB: the size of the page cache's largest folios.
constexpr size_t map_piece = 2 * 1024 * 1024;

// Bytes of the first step looked at to rank the pattern's bytes by rarity.
constexpr size_t rarity_sample = 64 * 1024;

// The code bytes that runs past the window are written from, and the piece
// in which the old bytes under them are read for a sink.
constexpr size_t far_chunk = 64 * 1024;

// The record of one window: runs and, with a sink, changes. When either is
// full the window is written back early.
constexpr size_t max_runs = 16 * 1024;
constexpr size_t max_changes = 64 * 1024;

// A dry run's queue of runs past the window: this many series of runs stay
// in memory, the newer ones go through a temporary file in pieces of
// `spill_series` (the tests may make both smaller).
constexpr size_t queue_series = 32 * 1024;
constexpr size_t spill_series = 4 * 1024;

// File positions [begin, end), every one of them a replacement.
struct Run {
  int64_t begin = 0;
  int64_t end = 0;
};

// `count` runs of `length` positions from `begin` on, each `stride` positions
// after the one before (stride > length; unused while count is 1). Runs that
// recur at one distance, as those of a pattern that matches at every other
// byte do, take one series however many they are.
struct Series {
  int64_t begin = 0;
  int64_t length = 0;
  int64_t stride = 0;
  int64_t count = 0;
};

// Runs past the window that a dry run has made and not yet read back, oldest
// first, as series. The oldest are in `ring` (grown up to queue_series); once
// it is full the newer ones wait in `tail` and go on to an unlinked temporary
// file, which is read back into the ring as it empties. Order: ring, then the
// file, then the tail.
struct FarQueue {
  std::vector<Series> ring;
  size_t first = 0;
  size_t held = 0;
  std::vector<Series> tail;
  int spill_fd = -1;
  int64_t spill_read = 0;  // byte positions in the spill file
  int64_t spill_written = 0;
};

// A record handed to the sink and not yet written back: its runs, and the
// half of the window that holds its bytes.
struct Pending {
  std::vector<Run> runs;
  std::span<const uint8_t> window;
  int64_t base = 0;
  int64_t end = 0;
  bool near_changed = false;
  bool taken = false;  // the sink took a batch for it: wait until it is durable
  bool held = false;
};

struct Scan {
  int fd = -1;
  // The pattern's bytes as the search compares them (those of a masked
  // pattern under their mask, in `masked_bytes`).
  std::span<const uint8_t> pattern;
  std::vector<uint8_t> masked_bytes;
  std::span<uint8_t> window;
  int64_t offset = 0;
  uint8_t code = 0;
  bool dry_run = false;
  ScanSink sink;
  int64_t size = 0;  // the end of the file: its size at the start, or less once it shrank
  int64_t base = 0;  // the file position of window[0]
  int64_t end = 0;   // the file position just after the bytes held in the window
  int64_t count = 0;
  int error = 0;                             // errno of the call that failed
  ScanFaultAt fault_at = ScanFaultAt::file;  // and what it failed on
  // What the search looks for, with the bytes that candidates are found by
  // once ranked, and the search path's kernels.
  Needle needle;
  const SearchKernels* kernels = nullptr;
  // The pattern is one byte repeated: runs of matches are taken in bulk.
  bool uniform = false;
  // This window's replacements not yet written back, in order (they grow up
  // to max_runs and max_changes). A run lies wholly inside the window or
  // wholly past it.
  std::vector<Run> runs;
  std::vector<ScanChange> changes;  // with a sink
  // A full record was written back before its window was: many changes.
  bool wrote_early = false;
  // Whether a replacement in the window changed its byte: a record whose
  // window bytes all held the code already writes nothing back there.
  bool near_changed = false;
  // With a sink that makes its batches durable later: the caller's window as
  // two halves used in turn (`window` is one of them), and the record of the
  // last full half, written back once its batch is durable.
  bool halved = false;
  std::array<std::span<uint8_t>, 2> halves;
  Pending pending;
  FarQueue far;                     // in a dry run
  std::vector<uint8_t> code_bytes;  // far_chunk bytes of `code`, once needed
  std::vector<uint8_t> old_bytes;   // far_chunk bytes read from under far runs, once needed
  std::vector<uint8_t> piece;       // far_chunk bytes that far runs are laid over, once needed
  // A live scan without a sink passes the positions before the next match by
  // searching a mapped piece of the file, not its window, while it may (the
  // file maps, and has not shrunk under a mapping). Then every replacement
  // has reached the file before a new window is begun, so the file holds what
  // the window would.
  bool mapped = false;
  std::span<const uint8_t> mapping;  // the mapped piece, empty when none
  int64_t mapping_start = 0;         // the file position of its first byte
  int64_t mapping_filled_ns = 0;     // how long its page tables took to fill
  int costly_in_row = 0;             // pieces in a row that cost more than a read
  int64_t read_until = 0;            // pieces are read as before up to here
  bool bus_caught = false;           // SIGBUS caught from the first mapping on
};

// Keeps errno as the scan's error and gives false, for `return fault(scan);`.
inline bool fault(Scan& scan) {
  scan.error = errno;
  return false;
}

// --- rarity.cpp ---

// The bytes that candidates are found by: indexes in the pattern, the rarest
// first, and whether they are only partly fixed.
struct RareBytes {
  std::array<size_t, 3> index{};
  bool masked = false;
};

// The pattern's three bytes seen least often in `sample`, at distinct indexes
// while there are three to choose from (the last repeats otherwise), among
// those its mask fixes wholly, or among those it fixes in part when it fixes
// none wholly. The pattern must be well formed and not empty.
RareBytes rank_rare_bytes(const Pattern& pattern, std::span<const uint8_t> sample);

// --- far_queue.cpp: replacements past the window ---

// Adds a run after every run a dry run has queued. False on a failed write
// of the spill file.
bool queue_push(Scan& scan, Run run);

// Lays the queued runs over the window's bytes from file position `from` to
// the window's end, and drops what has been laid. False on a failed read of
// the spill file.
bool apply_queued(Scan& scan, int64_t from);

// Writes runs past the window to the file (a live run) and counts them. Runs
// that lie within one piece of far_chunk bytes go out as one write of that
// piece, read first and the runs laid over it; a run that fills a piece or
// more is written from the code bytes. Nothing is written past what a read
// of the piece finds, and what is not written is not counted. False on a
// failed read or write.
bool write_far_runs(Scan& scan, std::span<const Run> runs);

// Reads the bytes that the record's changes past the window replace into
// their `before`. Where the file turns out to end sooner, the record is cut
// there. False on a failed read.
bool read_far_befores(Scan& scan);

// Closes the spill file when there is one; false when that close fails.
bool close_spill(const Scan& scan);

// --- scan.cpp: what every scan of this folder uses ---

// Tells the caller's progress callback, when there is one, that the scan has
// reached file position `reached` of `size`, once it is past `reported`
// (which it becomes).
inline void tell_progress(const ScanControl& control, int64_t reached, int64_t size,
                          int64_t& reported) {
  if (control.progress == nullptr || reached <= reported) return;
  control.progress(control.progress_context, reached, size);
  reported = reached;
}

// The current size of the file open on `fd`: that of fstat for a regular
// file, the end that a seek finds for anything else (a device; a pipe
// fails). False with errno set.
bool file_size_now(int fd, int64_t& size);

// The size a scan of the file open on `fd` starts from: `known` (the
// caller's, when not negative) or file_size_now's; with read-ahead advice for
// a file that one step's read does not take whole. False with errno set.
bool start_size(int fd, int64_t known, int64_t& size);

// An unlinked temporary file, open for reading and writing, in
// scan_temporary_folder(). -1 with errno set.
int open_scratch_file();

// --- mapped.cpp: positions passed through a mapping ---

// With the window empty at file position base, finds the next position from
// there on that may match by searching a mapped piece of the file (mapped
// anew once the piece holds no position left) and moves the empty window
// there. `passed` when no match lay in the piece: the window is then past
// the piece's last position, or at the end of the file. Otherwise the window
// is read as before: from the match found, or where the piece is not wholly
// in the page cache (up to its end), or once the file does not map or has
// shrunk under the mapping (`mapped` false). False on a failed system call.
bool skip_mapped(Scan& scan, bool& passed);

// Unmaps the mapped piece and gives SIGBUS back the disposition it had
// before the first; false when either fails.
bool end_mapped(Scan& scan);

// --- window.cpp: reads, the record and its write-back ---

// The file's current size. False on failure.
bool current_size(Scan& scan, int64_t& size);

// Drops what the record holds at or past file position `limit`, which
// becomes the end of the file when it is less.
void cut_record(Scan& scan, int64_t limit);

// Writes back the record, cut at the file's current size and handed to the
// sink first. False on a failure or a refusing sink.
bool write_back(Scan& scan);

// With halves: at the end of a full one, hands its record to the sink, keeps
// it to be written back once durable and goes on in the other half with the
// bytes from window index `next` on. False on a failure or a refusing sink.
bool hand_off(Scan& scan, size_t next);

// Reads up to `step` bytes after those held in the window. False on a failed
// read.
bool read_step(Scan& scan, size_t step);

// The window index just past the last position that the bytes held can
// visit (0 when there is none).
size_t visit_end(const Scan& scan, bool targets_kept);

// The bytes that one step reads into a window of `window` bytes.
size_t step_for(const Scan& scan, size_t window, bool targets_kept);

// Moves the bytes from window index `next` on to the front of the window.
void keep_tail(Scan& scan, size_t next);

// --- visit.cpp: the positions of a step ---

// Visits the positions of window indexes first..last in turn, replacing at
// every match. False on a failed write-back.
bool scan_step(Scan& scan, size_t first, size_t last);
