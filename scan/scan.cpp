#include "scan/scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#define SCAN_X86 1
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fileio/fileio.h"
#include "scan/scan_path.h"
#include "scan/scan_testing.h"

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

namespace {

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

// Bytes of the first step looked at to rank the pattern's bytes by rarity.
constexpr size_t rarity_sample = 64 * 1024;

// The code bytes that runs past the window are written from, and the piece
// in which the old bytes under them are read for a sink.
constexpr size_t far_chunk = 64 * 1024;

// The record of one window: runs and, with a sink, changes. When either is
// full the window is written back early.
constexpr size_t max_runs = 16 * 1024;
constexpr size_t max_changes = 64 * 1024;

// A dry run's queue of runs past the window: this many stay in memory, the
// newer ones go through a temporary file in pieces of `spill_runs`.
constexpr size_t queue_runs = 32 * 1024;
constexpr size_t spill_runs = 4 * 1024;

// File positions [begin, end), every one of them a replacement.
struct Run {
  int64_t begin = 0;
  int64_t end = 0;
};

// Runs past the window that a dry run has made and not yet read back, oldest
// first. The oldest are in `ring` (grown up to queue_runs); once it is full
// the newer ones wait in
// `tail` and go on to an unlinked temporary file, which is read back into the
// ring as it empties. Order: ring, then the file, then the tail.
struct FarQueue {
  std::vector<Run> ring;
  size_t first = 0;
  size_t held = 0;
  std::vector<Run> tail;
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
  std::span<const uint8_t> pattern;
  std::span<uint8_t> window;
  int64_t offset = 0;
  uint8_t code = 0;
  bool dry_run = false;
  ScanSink sink;
  int64_t size = 0;  // the end of the file: its size at the start, or less once it shrank
  int64_t base = 0;  // the file position of window[0]
  int64_t end = 0;   // the file position just after the bytes held in the window
  int64_t count = 0;
  int error = 0;  // errno of the call that failed
  ScanFaultAt fault_at = ScanFaultAt::file;
  // Indexes in the pattern of the three bytes that candidates are found by,
  // the rarest first (an index repeats when the pattern is shorter).
  std::array<size_t, 3> rare{};
  ScanPath path = ScanPath::scalar;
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
};

bool fault(Scan& scan) {
  scan.error = errno;
  return false;
}

// A fault of the spill file.
bool spill_fault(Scan& scan) {
  scan.fault_at = ScanFaultAt::temporary;
  return fault(scan);
}

// Picks the pattern's three bytes seen least often in `sample` (at distinct
// indexes while the pattern has three) as the ones that candidates are found by.
void rank_rare_bytes(Scan& scan, std::span<const uint8_t> sample) {
  std::array<uint32_t, 256> seen{};
  for (const uint8_t byte : sample)
    ++seen[byte];
  const std::span<const uint8_t> pattern = scan.pattern;
  std::array<size_t, 3> picked{};
  size_t count = 0;
  for (; count < picked.size() && count < pattern.size(); ++count) {
    size_t best = SIZE_MAX;
    for (size_t index = 0; index < pattern.size(); ++index) {
      if (std::find(picked.begin(), picked.begin() + count, index) != picked.begin() + count) {
        continue;
      }
      if (best == SIZE_MAX || seen[pattern[index]] < seen[pattern[best]]) best = index;
    }
    picked[count] = best;
  }
  for (; count < picked.size(); ++count)
    picked[count] = picked[count - 1];
  scan.rare = picked;
}

// --- The dry run's queue of runs past the window ---

bool queue_empty(const FarQueue& queue) {
  return queue.held == 0 && queue.spill_read == queue.spill_written && queue.tail.empty();
}

// Opens the unlinked temporary file that the queue spills to. False on failure.
bool open_spill(FarQueue& queue) {
  const char* const folder = scan_temporary_folder();
  queue.spill_fd = open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (queue.spill_fd >= 0) return true;
  std::string name = std::string(folder) + "/patch-scan.XXXXXX";
  queue.spill_fd = mkostemp(name.data(), O_CLOEXEC);
  if (queue.spill_fd < 0) return false;
  return unlink(name.c_str()) == 0;
}

std::span<const uint8_t> run_bytes(std::span<const Run> runs) {
  return {reinterpret_cast<const uint8_t*>(runs.data()), runs.size_bytes()};
}

// Doubles the ring, up to queue_runs, keeping its runs in order.
void grow_ring(FarQueue& queue) {
  std::vector<Run> grown(std::clamp(2 * queue.ring.size(), size_t{256}, queue_runs));
  for (size_t index = 0; index < queue.held; ++index)
    grown[index] = queue.ring[(queue.first + index) % queue.ring.size()];
  queue.ring.swap(grown);
  queue.first = 0;
}

// Adds a run after every run queued. False on a failed write of the spill.
bool queue_push(Scan& scan, Run run) {
  FarQueue& queue = scan.far;
  if (!queue.tail.empty()) {
    if (queue.tail.back().end == run.begin) {
      queue.tail.back().end = run.end;
      return true;
    }
  } else if (queue.spill_read == queue.spill_written) {
    if (queue.held != 0) {
      Run& newest = queue.ring[(queue.first + queue.held - 1) % queue.ring.size()];
      if (newest.end == run.begin) {
        newest.end = run.end;
        return true;
      }
    }
    if (queue.held == queue.ring.size() && queue.ring.size() < queue_runs) grow_ring(queue);
    if (queue.held < queue.ring.size()) {
      queue.ring[(queue.first + queue.held) % queue.ring.size()] = run;
      ++queue.held;
      return true;
    }
  }
  queue.tail.push_back(run);
  if (queue.tail.size() < spill_runs) return true;
  if (queue.spill_fd < 0 && !open_spill(queue)) return spill_fault(scan);
  if (!pwrite_all(queue.spill_fd, run_bytes(queue.tail), queue.spill_written)) {
    return spill_fault(scan);
  }
  queue.spill_written += static_cast<int64_t>(run_bytes(queue.tail).size());
  queue.tail.clear();
  return true;
}

// Refills the empty ring from the spill file, or else from the tail. False
// on a failed read or truncation of the spill.
bool queue_refill(Scan& scan) {
  FarQueue& queue = scan.far;
  // Runs go past the ring only once it has its full size.
  queue.first = 0;
  if (queue.spill_read == queue.spill_written) {
    std::copy(queue.tail.begin(), queue.tail.end(), queue.ring.begin());
    queue.held = queue.tail.size();
    queue.tail.clear();
    return true;
  }
  const auto stored = static_cast<size_t>(queue.spill_written - queue.spill_read) / sizeof(Run);
  const size_t wanted = std::min(stored, queue_runs);
  const std::span bytes(reinterpret_cast<uint8_t*>(queue.ring.data()), wanted * sizeof(Run));
  const ssize_t got = pread_full(queue.spill_fd, bytes, queue.spill_read);
  if (got < 0) return spill_fault(scan);
  if (static_cast<size_t>(got) != bytes.size()) {
    errno = EIO;  // the spill file lost what was written to it
    return spill_fault(scan);
  }
  queue.held = wanted;
  queue.spill_read += got;
  if (queue.spill_read == queue.spill_written) {
    queue.spill_read = queue.spill_written = 0;
    if (ftruncate(queue.spill_fd, 0) != 0) return spill_fault(scan);
  }
  return true;
}

// Lays the queued runs over the window's bytes from file position `from` to
// the window's end, and drops what has been laid. False on a failed read of
// the spill.
bool apply_queued(Scan& scan, int64_t from) {
  FarQueue& queue = scan.far;
  for (;;) {
    if (queue.held == 0) {
      if (queue_empty(queue)) return true;
      if (!queue_refill(scan)) return false;
    }
    Run& run = queue.ring[queue.first];
    if (run.begin >= scan.end) return true;
    const int64_t begin = std::max(run.begin, from);
    const int64_t end = std::min(run.end, scan.end);
    if (begin < end) {
      std::memset(scan.window.data() + (begin - scan.base), scan.code,
                  static_cast<size_t>(end - begin));
    }
    if (run.end > scan.end) {
      run.begin = scan.end;
      return true;
    }
    queue.first = (queue.first + 1) % queue.ring.size();
    --queue.held;
  }
}

// --- The record of a block and its write-back ---

// The file's current size: that of fstat for a regular file, the end that a
// seek finds for anything else (a device; a pipe fails). False on failure.
bool current_size(Scan& scan, int64_t& size) {
  struct stat info {};
  if (fstat(scan.fd, &info) != 0) return fault(scan);
  if (S_ISREG(info.st_mode)) {
    size = info.st_size;
    return true;
  }
  const off_t end = lseek(scan.fd, 0, SEEK_END);
  if (end < 0) return fault(scan);
  size = end;
  return true;
}

// Drops what the record holds at or past file position `limit`, which
// becomes the end of the file when it is less.
void cut_record(Scan& scan, int64_t limit) {
  scan.size = std::min(scan.size, limit);
  std::vector<Run>& runs = scan.runs;
  while (!runs.empty() && runs.back().begin >= limit)
    runs.pop_back();
  if (!runs.empty()) runs.back().end = std::min(runs.back().end, limit);
  std::vector<ScanChange>& changes = scan.changes;
  while (!changes.empty() && changes.back().offset >= limit)
    changes.pop_back();
}

// Reads the bytes that the changes past the window replace into their
// `before`, a piece of the file at a time. Where the file turns out to end
// sooner, the record is cut there. False on a failed read.
bool read_far_befores(Scan& scan) {
  std::vector<ScanChange>& changes = scan.changes;
  const auto far =
      std::partition_point(changes.begin(), changes.end(),
                           [&scan](const auto& change) { return change.offset < scan.end; });
  if (far != changes.end()) scan.old_bytes.resize(far_chunk);
  int64_t piece_begin = 0;
  int64_t piece_end = 0;
  for (auto index = static_cast<size_t>(far - changes.begin()); index < changes.size(); ++index) {
    ScanChange& change = changes[index];
    if (change.offset >= piece_end) {
      const auto wanted = static_cast<size_t>(
          std::min(static_cast<int64_t>(scan.old_bytes.size()), scan.size - change.offset));
      const ssize_t got =
          pread_full(scan.fd, std::span(scan.old_bytes).first(wanted), change.offset);
      if (got < 0) return fault(scan);
      if (got == 0) {
        cut_record(scan, change.offset);
        return true;
      }
      piece_begin = change.offset;
      piece_end = change.offset + got;
    }
    change.before = scan.old_bytes[static_cast<size_t>(change.offset - piece_begin)];
  }
  return true;
}

// Writes the runs of a record taken in `window` (holding the file's bytes
// [base, end)) to the file (a dry run queues those past the window instead)
// and counts them. Runs in the window closer than run_gap go out as one write
// of the window's bytes; none at all when no byte there changed. False on a
// failed write.
bool write_runs(Scan& scan, const std::vector<Run>& runs, std::span<const uint8_t> window,
                int64_t base, int64_t end, bool near_changed) {
  size_t index = 0;
  while (index < runs.size() && runs[index].begin < end) {
    const int64_t from = runs[index].begin;
    int64_t to = runs[index].end;
    int64_t replaced = to - from;
    for (++index;
         index < runs.size() && runs[index].begin < end && runs[index].begin - to <= run_gap;
         ++index) {
      replaced += runs[index].end - runs[index].begin;
      to = runs[index].end;
    }
    const auto bytes =
        window.subspan(static_cast<size_t>(from - base), static_cast<size_t>(to - from));
    if (!scan.dry_run && near_changed && !pwrite_all(scan.fd, bytes, from)) return fault(scan);
    scan.count += replaced;
  }
  for (; index < runs.size(); ++index) {
    const Run run = runs[index];
    if (scan.dry_run) {
      if (!queue_push(scan, run)) return false;
    } else {
      scan.code_bytes.resize(far_chunk, scan.code);
      for (int64_t at = run.begin; at < run.end;) {
        const auto piece = static_cast<size_t>(std::min(run.end - at, int64_t{far_chunk}));
        if (!pwrite_all(scan.fd, std::span(scan.code_bytes).first(piece), at)) return fault(scan);
        at += static_cast<int64_t>(piece);
      }
    }
    scan.count += run.end - run.begin;
  }
  return true;
}

// Writes back the record of the other half, handed to the sink when that half
// was full, once the sink has made its batch durable. The file's size is taken
// again first: what it shrank away from since is neither written nor counted.
// False on a failure, or when the sink could not make the batch durable.
bool write_pending(Scan& scan) {
  Pending& pending = scan.pending;
  if (!pending.held) return true;
  pending.held = false;
  std::vector<Run>& runs = pending.runs;
  if (pending.taken && !scan.sink.durable(scan.sink.context)) {
    runs.clear();
    scan.error = 0;
    return false;
  }
  int64_t now = 0;
  if (!runs.empty() && !current_size(scan, now)) {
    runs.clear();
    return false;
  }
  if (!runs.empty()) {
    scan.size = std::min(scan.size, now);
    while (!runs.empty() && runs.back().begin >= now)
      runs.pop_back();
    if (!runs.empty()) runs.back().end = std::min(runs.back().end, now);
  }
  const bool written =
      write_runs(scan, runs, pending.window, pending.base, pending.end, pending.near_changed);
  runs.clear();
  return written;
}

// Cuts the record at the file's current size and hands its changes to the
// sink. Sets `taken` when the sink took a batch. False on a failure or a
// refusing sink.
bool hand_to_sink(Scan& scan, bool& taken) {
  taken = false;
  if (scan_testing_hook != nullptr) scan_testing_hook(scan.fd, ScanHookPoint::before_write_back);
  int64_t now = 0;
  if (!current_size(scan, now)) return false;
  cut_record(scan, now);
  if (scan.sink.take == nullptr) return true;
  if (!read_far_befores(scan)) return false;
  if (!scan.changes.empty()) {
    if (!scan.sink.take(scan.sink.context, scan.changes)) {
      scan.error = 0;
      return false;
    }
    taken = true;
  }
  scan.changes.clear();
  return true;
}

// Writes back the record: the other half's first, then this one's, cut at
// the file's current size, handed to the sink and, once the sink has made it
// durable, written. False on a failure or a refusing sink.
bool write_back(Scan& scan) {
  if (!write_pending(scan)) return false;
  if (scan.runs.empty()) return true;
  bool taken = false;
  if (!hand_to_sink(scan, taken)) return false;
  if (taken && scan.sink.durable != nullptr && !scan.sink.durable(scan.sink.context)) {
    scan.error = 0;
    return false;
  }
  const bool written =
      write_runs(scan, scan.runs, scan.window, scan.base, scan.end, scan.near_changed);
  scan.runs.clear();
  scan.near_changed = false;
  return written;
}

// With halves: at the end of a full one, writes back the other half's record,
// hands this one's to the sink and keeps it to be written back once durable,
// and goes on in the other half with the bytes from window index `next` on.
// Its sync then runs while the next half is read and searched. False on a
// failure or a refusing sink.
bool hand_off(Scan& scan, size_t next) {
  if (!write_pending(scan)) return false;
  Pending& pending = scan.pending;
  if (!scan.runs.empty()) {
    if (!hand_to_sink(scan, pending.taken)) return false;
    pending.runs.swap(scan.runs);
    scan.runs.clear();
    pending.window = scan.window;
    pending.base = scan.base;
    pending.end = scan.end;
    pending.near_changed = scan.near_changed;
    pending.held = pending.taken || !pending.runs.empty();
    scan.near_changed = false;
  }
  const std::span<uint8_t> other =
      scan.window.data() == scan.halves[0].data() ? scan.halves[1] : scan.halves[0];
  const auto held = static_cast<size_t>(scan.end - scan.base);
  std::memcpy(other.data(), scan.window.data() + next, held - next);
  scan.window = other;
  scan.base += static_cast<int64_t>(next);
  return true;
}

// --- The search ---

// The replacement that the match at window index `index` asks for: the byte
// `offset` further on becomes `code`, unless that lies at or past the end of
// the file. It is recorded, and laid in the window when it lies there; a full
// record is written back first. False on a failed write-back.
template <bool Record>
bool replace(Scan& scan, size_t index) {
  const int64_t position = scan.base + static_cast<int64_t>(index);
  if (scan.offset >= scan.size - position) return true;
  const int64_t target = position + scan.offset;
  std::vector<Run>& runs = scan.runs;
  // A run never reaches from the window past it.
  bool extends = !runs.empty() && runs.back().end == target && target != scan.end;
  if ((!extends && runs.size() == max_runs) || (Record && scan.changes.size() == max_changes)) {
    if (!write_back(scan)) return false;
    scan.wrote_early = true;
    if (scan.offset >= scan.size - position) return true;  // the file shrank
    extends = false;
  }
  uint8_t before = 0;  // read at the write-back past the window
  if (target < scan.end) {
    uint8_t& byte = scan.window[static_cast<size_t>(target - scan.base)];
    before = byte;
    scan.near_changed |= before != scan.code;
    byte = scan.code;
  }
  if constexpr (Record) scan.changes.push_back({target, before, scan.code});
  if (extends) {
    ++runs.back().end;
  } else {
    runs.push_back({target, target + 1});
  }
  return true;
}

// True when the window's bytes from `index` on equal the pattern. The end
// bytes are tried first: most candidates fail there.
bool matches_at(const Scan& scan, size_t index) {
  const uint8_t* const bytes = scan.window.data() + index;
  const uint8_t* const pattern = scan.pattern.data();
  const size_t length = scan.pattern.size();
  if (bytes[0] != pattern[0] || bytes[length - 1] != pattern[length - 1]) return false;
  return length <= 2 || std::memcmp(bytes + 1, pattern + 1, length - 2) == 0;
}

// The first window index in [first, last] at which a one-byte pattern begins,
// or last + 1 when there is none.
size_t find_byte(const Scan& scan, size_t first, size_t last) {
  const uint8_t* const bytes = scan.window.data();
  const void* hit = std::memchr(bytes + first, scan.pattern[0], last + 1 - first);
  return hit == nullptr ? last + 1 : size_t(static_cast<const uint8_t*>(hit) - bytes);
}

// True when the pattern begins at window index `index`; the rare bytes are
// tried first.
bool confirms(const Scan& scan, size_t index) {
  const uint8_t* const bytes = scan.window.data() + index;
  for (const size_t rare : scan.rare) {
    if (bytes[rare] != scan.pattern[rare]) return false;
  }
  return matches_at(scan, index);
}

// The scalar search: the first window index in [index, last] at which the
// pattern begins, or last + 1 when there is none.
size_t find_match_scalar(const Scan& scan, size_t index, size_t last) {
  for (; index <= last; ++index) {
    if (confirms(scan, index)) return index;
  }
  return last + 1;
}

#if SCAN_X86
// 16 positions at a time while every byte loaded lies within the windows of
// positions up to `last`; the rest one by one.
size_t find_match_sse2(const Scan& scan, size_t index, size_t last) {
  const uint8_t* const bytes = scan.window.data();
  const auto [first, second, third] = scan.rare;
  const __m128i one = _mm_set1_epi8(static_cast<char>(scan.pattern[first]));
  const __m128i two = _mm_set1_epi8(static_cast<char>(scan.pattern[second]));
  const __m128i three = _mm_set1_epi8(static_cast<char>(scan.pattern[third]));
  const auto equal = [bytes](size_t at, __m128i value) {
    return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at)), value);
  };
  for (; index + 16 <= last + 1; index += 16) {
    const __m128i all =
        _mm_and_si128(_mm_and_si128(equal(index + first, one), equal(index + second, two)),
                      equal(index + third, three));
    for (auto mask = static_cast<uint32_t>(_mm_movemask_epi8(all)); mask != 0; mask &= mask - 1) {
      const size_t candidate = index + static_cast<size_t>(__builtin_ctz(mask));
      if (matches_at(scan, candidate)) return candidate;
    }
  }
  return find_match_scalar(scan, index, last);
}

// The candidates among the 32 positions from `at` on, one bit each.
struct Needles {
  __m256i one;
  __m256i two;
  __m256i three;
};

__attribute__((target("avx2"))) inline __m256i equal_avx2(const uint8_t* at, __m256i value) {
  return _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)), value);
}

__attribute__((target("avx2"))) inline uint32_t candidates_avx2(const uint8_t* at, const Scan& scan,
                                                                const Needles& needles) {
  const __m256i all = _mm256_and_si256(_mm256_and_si256(equal_avx2(at + scan.rare[0], needles.one),
                                                        equal_avx2(at + scan.rare[1], needles.two)),
                                       equal_avx2(at + scan.rare[2], needles.three));
  return static_cast<uint32_t>(_mm256_movemask_epi8(all));
}

// 64 positions at a time, then 32, while every byte loaded lies within the
// windows of positions up to `last`; the rest as SSE2 does.
__attribute__((target("avx2"))) size_t find_match_avx2(const Scan& scan, size_t index,
                                                       size_t last) {
  const uint8_t* const bytes = scan.window.data();
  const Needles needles = {_mm256_set1_epi8(static_cast<char>(scan.pattern[scan.rare[0]])),
                           _mm256_set1_epi8(static_cast<char>(scan.pattern[scan.rare[1]])),
                           _mm256_set1_epi8(static_cast<char>(scan.pattern[scan.rare[2]]))};
  constexpr size_t none = SIZE_MAX;
  const auto try_candidates = [&scan](size_t from, uint64_t mask) {
    for (; mask != 0; mask &= mask - 1) {
      const size_t candidate = from + static_cast<size_t>(__builtin_ctzll(mask));
      if (matches_at(scan, candidate)) return candidate;
    }
    return none;
  };
  for (; index + 64 <= last + 1; index += 64) {
    const uint64_t low = candidates_avx2(bytes + index, scan, needles);
    const uint64_t high = candidates_avx2(bytes + index + 32, scan, needles);
    if ((low | high) == 0) continue;
    const size_t found = try_candidates(index, low | high << 32);
    if (found != none) return found;
  }
  for (; index + 32 <= last + 1; index += 32) {
    const size_t found = try_candidates(index, candidates_avx2(bytes + index, scan, needles));
    if (found != none) return found;
  }
  return find_match_sse2(scan, index, last);
}
#endif

// The first window index in [first, last] at which the pattern begins, or
// last + 1 when there is none.
size_t find_match(const Scan& scan, size_t first, size_t last) {
  if (scan.pattern.size() == 1) return find_byte(scan, first, last);
  switch (scan.path) {
#if SCAN_X86
    case ScanPath::avx2:
      return find_match_avx2(scan, first, last);
    case ScanPath::sse2:
      return find_match_sse2(scan, first, last);
#endif
    default:
      return find_match_scalar(scan, first, last);
  }
}

// --- Runs of matches in bulk, for a pattern of one repeated byte ---

size_t equal_run_scalar(const uint8_t* at, size_t count, uint8_t value) {
  size_t index = 0;
  while (index < count && at[index] == value)
    ++index;
  return index;
}

#if SCAN_X86
size_t equal_run_sse2(const uint8_t* at, size_t count, uint8_t value) {
  const __m128i needle = _mm_set1_epi8(static_cast<char>(value));
  size_t index = 0;
  for (; index + 16 <= count; index += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + index));
    const auto differ = static_cast<uint32_t>(~_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, needle)));
    if ((differ & 0xFFFF) != 0) return index + static_cast<size_t>(__builtin_ctz(differ));
  }
  return index + equal_run_scalar(at + index, count - index, value);
}

__attribute__((target("avx2"))) size_t equal_run_avx2(const uint8_t* at, size_t count,
                                                      uint8_t value) {
  const __m256i needle = _mm256_set1_epi8(static_cast<char>(value));
  size_t index = 0;
  for (; index + 32 <= count; index += 32) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + index));
    const auto same = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, needle)));
    if (same != 0xFFFFFFFF) return index + static_cast<size_t>(__builtin_ctz(~same));
  }
  return index + equal_run_sse2(at + index, count - index, value);
}
#endif

// How many of the `count` bytes from `at` on equal `value`, from the first.
size_t equal_run(const Scan& scan, const uint8_t* at, size_t count, uint8_t value) {
  switch (scan.path) {
#if SCAN_X86
    case ScanPath::avx2:
      return equal_run_avx2(at, count, value);
    case ScanPath::sse2:
      return equal_run_sse2(at, count, value);
#endif
    default:
      return equal_run_scalar(at, count, value);
  }
}

// Below this many positions a run is not worth a bulk step.
constexpr size_t bulk_least = 32;

// For a pattern of one repeated byte: how many positions from window index
// `index` on (at most `most`) match, taken in one step. Positions index ..
// index + k - 1 all match when the bytes from `index` to the last that the
// k-th compares hold that byte, as long as no replacement of the step
// changes one of those bytes (the callers' part).
size_t bulk_matches(const Scan& scan, size_t index, size_t most) {
  const size_t length = scan.pattern.size();
  const size_t same =
      equal_run(scan, scan.window.data() + index, most + length - 1, scan.pattern[0]);
  return same < length ? 0 : std::min(most, same - length + 1);
}

// Takes a bulk step of matches from `index` on, below `stop`, whose patch
// positions lie in the window: lays the code over them and extends the
// record's last run. Returns how many positions it took (0: none). The match
// just before `index` must have been replaced in the window already: then no
// replacement of the step changes a byte that a later position of the step
// compares. (With a code other than the pattern's byte and an offset above 0,
// the byte that replacement laid lies at or after `index`, the step stops
// before the first position that compares it, and its own replacements land
// after that byte; with offset 0 each lands before every later window.)
size_t bulk_near(Scan& scan, size_t index, size_t stop) {
  if (stop - index < bulk_least) return 0;
  const size_t taken = bulk_matches(scan, index, stop - index);
  if (taken == 0) return 0;
  uint8_t* const targets = scan.window.data() + index + static_cast<size_t>(scan.offset);
  if (equal_run(scan, targets, taken, scan.code) < taken) scan.near_changed = true;
  std::memset(targets, scan.code, taken);
  scan.runs.back().end += static_cast<int64_t>(taken);
  return taken;
}

// Replaces along matches that follow one another from window index `index`
// on, below `stop`, and returns the first index not handled. The match just
// before `index` must have been recorded in the record's last run, inside the
// window, so each patch position here simply extends that run; every patch
// position below `stop` lies inside the window and the file. With a sink it
// stops where the record of changes is full.
template <bool Record>
size_t replace_run(Scan& scan, size_t index, size_t stop) {
  // Locals: a store into the window may alias anything reached through `scan`.
  uint8_t* const bytes = scan.window.data();
  const uint8_t* const pattern = scan.pattern.data();
  const size_t length = scan.pattern.size();
  const auto offset = static_cast<size_t>(scan.offset);
  const uint8_t code = scan.code;
  if constexpr (!Record) {
    if (scan.uniform) {
      for (size_t taken = 0; index < stop; index += taken) {
        taken = bulk_near(scan, index, stop);
        if (taken == 0) break;
      }
    }
  }
  const size_t start = index;
  uint8_t differ = 0;
  if constexpr (Record) stop = std::min(stop, index + (max_changes - scan.changes.size()));
  while (index < stop && bytes[index] == pattern[0] &&
         bytes[index + length - 1] == pattern[length - 1] &&
         (length <= 2 || std::memcmp(bytes + index + 1, pattern + 1, length - 2) == 0)) {
    if constexpr (Record) {
      scan.changes.push_back(
          {scan.base + static_cast<int64_t>(index + offset), bytes[index + offset], code});
    }
    differ |= bytes[index + offset] ^ code;
    bytes[index + offset] = code;
    ++index;
  }
  scan.runs.back().end += static_cast<int64_t>(index - start);
  scan.near_changed |= differ != 0;
  return index;
}

// Replaces along matches that follow one another from window index `index`
// on, below `stop`, whose patch positions lie past the window, and returns
// the first index not handled. Does nothing unless the match just before
// `index` was recorded in the record's last run, past the window; every patch
// position below `stop` lies inside the file. With a sink it stops where the
// record of changes is full.
template <bool Record>
size_t replace_far_run(Scan& scan, size_t index, size_t stop) {
  const int64_t target = scan.base + static_cast<int64_t>(index) + scan.offset;
  if (scan.runs.empty() || scan.runs.back().end != target || target <= scan.end) return index;
  const uint8_t* const bytes = scan.window.data();
  const uint8_t* const pattern = scan.pattern.data();
  const size_t length = scan.pattern.size();
  const size_t start = index;
  if constexpr (!Record) {
    // Patch positions past the window change nothing this window compares.
    if (scan.uniform && stop - index >= bulk_least)
      index += bulk_matches(scan, index, stop - index);
  }
  if constexpr (Record) stop = std::min(stop, index + (max_changes - scan.changes.size()));
  while (index < stop && bytes[index] == pattern[0] &&
         bytes[index + length - 1] == pattern[length - 1] &&
         (length <= 2 || std::memcmp(bytes + index + 1, pattern + 1, length - 2) == 0)) {
    if constexpr (Record) {
      scan.changes.push_back({target + static_cast<int64_t>(index - start), 0, scan.code});
    }
    ++index;
  }
  scan.runs.back().end += static_cast<int64_t>(index - start);
  return index;
}

// What bounds the positions of a step: the window index of the last one, the
// index below which patch positions lie inside the window and the file, and
// the one below which they lie inside the file. All shrink with the file.
struct StepLimits {
  size_t last = 0;
  size_t near_stop = 0;
  size_t file_stop = 0;
  int64_t size = 0;  // the end of the file they were taken for
};

StepLimits step_limits(const Scan& scan, size_t last) {
  StepLimits limits;
  limits.size = scan.size;
  const int64_t room = scan.size - scan.base - static_cast<int64_t>(scan.pattern.size());
  if (room < 0) return {0, 0, 0, scan.size};  // no position left
  limits.last = std::min(last, static_cast<size_t>(room));
  const int64_t reach = std::min(scan.end, scan.size) - scan.base;
  if (reach > scan.offset) {
    limits.near_stop = std::min(limits.last + 1, static_cast<size_t>(reach - scan.offset));
  }
  const int64_t file_reach = scan.size - scan.base;
  if (file_reach > scan.offset) {
    limits.file_stop = std::min(limits.last + 1, static_cast<size_t>(file_reach - scan.offset));
  }
  return limits;
}

// Visits the positions of window indexes first..last in turn. False on a
// failed write-back.
template <bool Record>
bool scan_step(Scan& scan, size_t first, size_t last) {
  StepLimits limits = step_limits(scan, last);
  if (scan.size - scan.base < static_cast<int64_t>(scan.pattern.size())) return true;
  // After each replacement: a write-back may have found the file shorter.
  const auto replaced = [&scan, &limits](size_t index) {
    if (!replace<Record>(scan, index)) return false;
    if (scan.size != limits.size) limits = step_limits(scan, limits.last);
    return true;
  };
  size_t index = first;
  while (index <= limits.last) {
    index = find_match(scan, index, limits.last);
    if (index > limits.last) break;
    if (!replaced(index)) return false;
    for (++index;;) {
      if (index < limits.near_stop) {
        index = replace_run<Record>(scan, index, limits.near_stop);
      } else if (index < limits.file_stop) {
        index = replace_far_run<Record>(scan, index, limits.file_stop);
      }
      if (index > limits.last || !matches_at(scan, index)) break;
      if (!replaced(index)) return false;
      ++index;
    }
    ++index;  // this one did not match
    if (scan.size - scan.base < static_cast<int64_t>(scan.pattern.size())) break;
  }
  return true;
}

// Reads up to `step` bytes after those held in the window, as far as the
// window and the file go; a dry run lays its queued replacements over them.
// A read that falls short marks the real end of the file. False on a failed
// read.
bool read_step(Scan& scan, size_t step) {
  if (scan.end >= scan.size) return true;
  const auto held = static_cast<size_t>(scan.end - scan.base);
  const auto wanted = static_cast<size_t>(
      std::min(int64_t(std::min(scan.window.size() - held, step)), scan.size - scan.end));
  if (wanted == 0) return true;
  if (scan_testing_hook != nullptr) scan_testing_hook(scan.fd, ScanHookPoint::before_read);
  const ssize_t got = pread_full(scan.fd, scan.window.subspan(held, wanted), scan.end);
  if (got < 0) return fault(scan);
  const int64_t from = scan.end;
  scan.end += got;
  if (static_cast<size_t>(got) < wanted) scan.size = scan.end;
  return !scan.dry_run || apply_queued(scan, from);
}

// The window index just past the last position that the bytes held can
// visit (0 when there is none). While patch positions are kept in the window,
// that is the last position whose patch position is held too, until the end
// of the file is in the window.
size_t visit_end(const Scan& scan, bool targets_kept) {
  const auto held = static_cast<size_t>(scan.end - scan.base);
  size_t needed = scan.pattern.size();
  if (targets_kept && scan.end < scan.size) {
    needed = std::max(needed, static_cast<size_t>(scan.offset) + 1);
  }
  return held < needed ? 0 : held - needed + 1;
}

// The bytes that one step reads into `window`. A window whose patch positions
// may lie past the bytes held but inside the window is read at once: a later
// step would read them before the write-back that puts them in the file.
size_t step_for(const Scan& scan, size_t window, bool targets_kept) {
  if (!targets_kept && scan.offset < static_cast<int64_t>(window)) return window;
  return std::min(window, scan_testing_step != 0 ? scan_testing_step : step_size);
}

// Moves the bytes from window index `next` on to the front of the window.
void keep_tail(Scan& scan, size_t next) {
  const auto held = static_cast<size_t>(scan.end - scan.base);
  std::memmove(scan.window.data(), scan.window.data() + next, held - next);
  scan.base += static_cast<int64_t>(next);
}

// Closes the file (and a spill file) and gives the outcome: a fault when a
// close fails. A fault keeps the errno of the call that failed first.
ScanOutcome finish(const Scan& scan, ScanEnd end, int stop_signal) {
  ScanOutcome outcome{scan.count, end, stop_signal, end == ScanEnd::scan_fault ? scan.error : 0};
  if (end == ScanEnd::scan_fault) outcome.fault_at = scan.fault_at;
  const auto close_checked = [&outcome](int fd, ScanFaultAt at) {
    if (close(fd) == 0 || outcome.end == ScanEnd::scan_fault) return;
    outcome.error = errno;
    outcome.end = ScanEnd::scan_fault;
    outcome.fault_at = at;
  };
  if (scan.far.spill_fd >= 0) close_checked(scan.far.spill_fd, ScanFaultAt::temporary);
  close_checked(scan.fd, ScanFaultAt::file);
  return outcome;
}

// The path the next scans use, once chosen.
ScanPath chosen_path = ScanPath::scalar;
bool path_chosen = false;

ScanPath best_path() {
#if SCAN_X86
  if (__builtin_cpu_supports("avx2")) return ScanPath::avx2;
  return ScanPath::sse2;
#else
  return ScanPath::scalar;
#endif
}

// The path PATCH_SCAN_PATH names when the processor supports it, else the best.
ScanPath path_from_environment() {
  const char* name = std::getenv("PATCH_SCAN_PATH");
  if (name != nullptr) {
    for (const ScanPath path : {ScanPath::scalar, ScanPath::sse2, ScanPath::avx2}) {
      if (std::strcmp(name, scan_path_name(path)) == 0 && scan_path_supported(path)) return path;
    }
  }
  return best_path();
}

}  // namespace

const char* scan_temporary_folder() {
  const char* const folder = std::getenv("TMPDIR");
  return folder == nullptr || *folder == '\0' ? "/tmp" : folder;
}

ScanPath scan_path() {
  if (!path_chosen) {
    chosen_path = path_from_environment();
    path_chosen = true;
  }
  return chosen_path;
}

const char* scan_path_name(ScanPath path) {
  switch (path) {
    case ScanPath::scalar:
      return "scalar";
    case ScanPath::sse2:
      return "sse2";
    case ScanPath::avx2:
      return "avx2";
  }
  return "scalar";
}

bool scan_path_supported(ScanPath path) {
  switch (path) {
    case ScanPath::scalar:
      return true;
#if SCAN_X86
    case ScanPath::sse2:
      return true;
    case ScanPath::avx2:
      return __builtin_cpu_supports("avx2");
#endif
    default:
      return false;
  }
}

bool scan_use_path(ScanPath path) {
  if (!scan_path_supported(path)) return false;
  chosen_path = path;
  path_chosen = true;
  return true;
}

size_t patch_window_size(size_t length, bool batched_sink) {
  return std::max(batched_sink ? batched_window : step_size, 4 * length + 4);
}

ScanWindow patch_window(size_t length, const ScanControl& control) {
  const size_t size = patch_window_size(length, control.sink.take != nullptr);
  ScanWindow window{std::unique_ptr<uint8_t[]>(new uint8_t[size]), {}};
  window.span = std::span(window.bytes.get(), size);
  return window;
}

ScanOutcome patch_scan(int fd, std::span<const uint8_t> pattern, std::span<uint8_t> window,
                       int64_t offset, uint8_t code, const ScanControl& control) {
  Scan scan;
  scan.fd = fd;
  scan.pattern = pattern;
  scan.window = window;
  scan.offset = offset;
  scan.code = code;
  scan.dry_run = control.dry_run;
  scan.sink = control.sink;
  scan.path = scan_path();
  scan.uniform = !pattern.empty() && std::all_of(pattern.begin(), pattern.end(),
                                                 [&](uint8_t byte) { return byte == pattern[0]; });
  if (pattern.empty() || offset < 0) return finish(scan, ScanEnd::scan_eof, 0);
  if (window.size() < pattern.size()) {
    scan.error = EINVAL;
    return finish(scan, ScanEnd::scan_fault, 0);
  }
  if (!current_size(scan, scan.size)) return finish(scan, ScanEnd::scan_fault, 0);
  // The file is read once from start to end: a larger read-ahead for a file
  // that is not cached. Only advice: where it fails (a device that takes
  // none) the scan is just as right.
  static_cast<void>(posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL));

  const bool record = scan.sink.take != nullptr;
  const int64_t reach = std::max(int64_t(pattern.size()) - 1, offset);
  // A sink that makes its batches durable on its own time gets the window as
  // two halves: one half's batch becomes durable while the next is read and
  // searched. Only while every patch position lands in the half itself: far
  // runs must reach the file before it is read on.
  const size_t half = window.size() / 2;
  if (record && scan.sink.durable != nullptr && !scan.dry_run && reach <= int64_t(half / 2) &&
      half > pattern.size()) {
    scan.halved = true;
    scan.halves = {window.first(half), window.subspan(half, half)};
    scan.window = scan.halves[0];
  }
  const bool targets_kept = reach <= int64_t(scan.window.size() / 2);
  const size_t step = step_for(scan, scan.window.size(), targets_kept);
  size_t next = 0;  // the window index of the next position to visit
  bool ranked = false;
  int64_t reported = 0;
  for (;;) {
    if (!read_step(scan, step)) return finish(scan, ScanEnd::scan_fault, 0);
    const size_t visited = visit_end(scan, targets_kept);
    if (visited > next) {
      if (!ranked) {
        const auto held = static_cast<size_t>(scan.end - scan.base);
        rank_rare_bytes(scan, scan.window.first(std::min(held, rarity_sample)));
        ranked = true;
      }
      const bool scanned = record ? scan_step<true>(scan, next, visited - 1)
                                  : scan_step<false>(scan, next, visited - 1);
      if (!scanned) return finish(scan, ScanEnd::scan_fault, 0);
      next = visited;
    }
    // A window whose changes have filled the record once already is written
    // back and begun again at the front: where every position matches, the
    // window stays as small as a step or two (the callers leave its memory
    // untouched until it is read into), and the batches are as large as they
    // were.
    const bool crowded = scan.wrote_early;
    const bool full = scan.end - scan.base == int64_t(scan.window.size());
    if (scan.halved && full && !crowded && scan.end < scan.size) {
      if (!hand_off(scan, next)) return finish(scan, ScanEnd::scan_fault, 0);
      next = 0;
    } else if (scan.end >= scan.size || full || crowded) {
      if (!write_back(scan)) return finish(scan, ScanEnd::scan_fault, 0);
      if (scan.end >= scan.size) break;
      keep_tail(scan, next);
      next = 0;
      scan.wrote_early = false;
    }
    if (control.stop != nullptr && *control.stop != 0) {
      // What this window has replaced so far goes to the file first.
      if (!write_back(scan)) return finish(scan, ScanEnd::scan_fault, 0);
      return finish(scan, ScanEnd::scan_stopped, *control.stop);
    }
    const int64_t reached = scan.base + static_cast<int64_t>(next);
    if (control.progress != nullptr && reached > reported) {
      control.progress(control.progress_context, reached, scan.size);
      reported = reached;
    }
  }
  return finish(scan, ScanEnd::scan_eof, 0);
}
