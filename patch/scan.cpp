#include "patch/scan.h"

#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "fileio/fileio.h"

// How the scan gets the result of one window read per position at the speed
// of a plain read of the file:
// - The file is read in blocks into the caller's window. The block's last
//   bytes that later positions still need are moved to the front before the
//   next read, so no position is compared twice and none is skipped.
// - While the offset is small next to the window, the kept bytes reach from
//   the next position to its patch position, so every replacement lands in
//   the window itself and every later window sees it. Changed bytes are
//   gathered into runs and written back once per run, before the next read.
// - With a larger offset a patch position may lie past the block. Patch
//   positions grow strictly with the position and every replacement writes the
//   same byte, so those writes gather into runs of `code` bytes that reach the
//   file before that part of it is read.
// - Candidates are found by the pattern's two rarest bytes (ranked by how
//   often they occur in the file's first block), tested at 16 positions at
//   once, and confirmed with a full comparison; a one-byte pattern is found
//   with memchr. The position right after a match is tried directly, so a file
//   in which every position matches costs a few instructions per position.

namespace {

// Changed bytes of the window closer than this are written back as one run:
// rewriting a few unchanged bytes is cheaper than one more system call.
constexpr int64_t run_gap = 16 * 1024;

// Bytes of the first block looked at to rank the pattern's bytes by rarity.
constexpr size_t rarity_sample = 64 * 1024;

// The code bytes that a run past the window is written from.
constexpr size_t far_chunk = 4096;

struct Scan {
  int fd = -1;
  std::span<const uint8_t> pattern;
  std::span<uint8_t> window;
  int64_t offset = 0;
  uint8_t code = 0;
  int64_t size = 0;  // the end of the file: its size at the start, or less once a read falls short
  int64_t base = 0;  // the file position of window[0]
  int64_t end = 0;   // the file position just after the bytes held in the window
  int64_t count = 0;
  // Bytes changed in the window and not yet written: file positions
  // [dirty_begin, dirty_end).
  int64_t dirty_begin = 0;
  int64_t dirty_end = 0;
  // Replacements past the window not yet written: file positions
  // [far_begin, far_end), every one of them `code`.
  int64_t far_begin = 0;
  int64_t far_end = 0;
  // Indexes in the pattern of the two bytes that candidates are found by: the
  // rarest and the next rarest (the same index for a one-byte pattern).
  size_t rare = 0;
  size_t rare_second = 0;
  std::array<uint8_t, far_chunk> code_bytes{};
};

// Picks the pattern's two bytes seen least often in `sample` as the ones that
// candidates are found by.
void rank_rare_bytes(Scan& scan, std::span<const uint8_t> sample) {
  std::array<uint32_t, 256> seen{};
  for (const uint8_t byte : sample)
    ++seen[byte];
  const std::span<const uint8_t> pattern = scan.pattern;
  size_t best = 0;
  for (size_t index = 1; index < pattern.size(); ++index) {
    if (seen[pattern[index]] < seen[pattern[best]]) best = index;
  }
  size_t second = best == 0 ? pattern.size() - 1 : 0;
  for (size_t index = 0; index < pattern.size(); ++index) {
    if (index != best && seen[pattern[index]] < seen[pattern[second]]) second = index;
  }
  scan.rare = best;
  scan.rare_second = second;
}

// Writes the window's changed bytes back to the file. False on a failed write.
bool flush_dirty(Scan& scan) {
  if (scan.dirty_end == scan.dirty_begin) return true;
  const auto from = static_cast<size_t>(scan.dirty_begin - scan.base);
  const auto length = static_cast<size_t>(scan.dirty_end - scan.dirty_begin);
  const bool written = pwrite_all(scan.fd, scan.window.subspan(from, length), scan.dirty_begin);
  scan.dirty_begin = scan.dirty_end = 0;
  return written;
}

// Writes the run of replacements past the window to the file, never past its
// current end: replacements that the file has shrunk away from are uncounted.
// False on a failed seek or write.
bool flush_far(Scan& scan) {
  if (scan.far_end == scan.far_begin) return true;
  const off_t now = lseek(scan.fd, 0, SEEK_END);
  if (now < 0) return false;
  int64_t from = scan.far_begin;
  const int64_t to = std::min(scan.far_end, int64_t{now});
  if (to < scan.far_end) scan.count -= scan.far_end - std::max(to, from);
  scan.far_begin = scan.far_end = 0;
  while (from < to) {
    const auto piece = static_cast<size_t>(std::min(to - from, int64_t{far_chunk}));
    if (!pwrite_all(scan.fd, std::span(scan.code_bytes).first(piece), from)) return false;
    from += static_cast<int64_t>(piece);
  }
  return true;
}

// Writes back everything pending. False on a failed write.
bool flush_pending(Scan& scan) {
  const bool dirty = flush_dirty(scan);
  return flush_far(scan) && dirty;
}

// The replacement that the match at file position `position` asks for: the
// byte `offset` further on becomes `code`, unless that lies at or past the end
// of the file. False on a failed write.
bool replace(Scan& scan, int64_t position) {
  if (scan.offset >= scan.size - position) return true;
  const int64_t target = position + scan.offset;
  ++scan.count;
  if (target < scan.end) {
    scan.window[static_cast<size_t>(target - scan.base)] = scan.code;
    if (scan.dirty_end != scan.dirty_begin && target <= scan.dirty_end + run_gap) {
      scan.dirty_end = target + 1;
      return true;
    }
    const bool written = flush_dirty(scan);
    scan.dirty_begin = target;
    scan.dirty_end = target + 1;
    return written;
  }
  if (scan.far_end != scan.far_begin && target == scan.far_end) {
    ++scan.far_end;
    return true;
  }
  const bool written = flush_far(scan);
  scan.far_begin = target;
  scan.far_end = target + 1;
  return written;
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

// True when the pattern begins at window index `index`; the two rare bytes
// are tried first.
bool confirms(const Scan& scan, size_t index) {
  const uint8_t* const bytes = scan.window.data() + index;
  return bytes[scan.rare] == scan.pattern[scan.rare] &&
         bytes[scan.rare_second] == scan.pattern[scan.rare_second] && matches_at(scan, index);
}

// The first window index in [first, last] at which the pattern begins, or
// last + 1 when there is none.
size_t find_match(const Scan& scan, size_t first, size_t last) {
  if (scan.pattern.size() == 1) return find_byte(scan, first, last);
  size_t index = first;
#if defined(__SSE2__)
  // 16 positions at a time while every byte loaded lies within the windows of
  // positions up to `last`.
  const uint8_t* const bytes = scan.window.data();
  const __m128i one = _mm_set1_epi8(static_cast<char>(scan.pattern[scan.rare]));
  const __m128i two = _mm_set1_epi8(static_cast<char>(scan.pattern[scan.rare_second]));
  for (; index + 16 <= last + 1; index += 16) {
    const auto* at_one = reinterpret_cast<const __m128i*>(bytes + index + scan.rare);
    const auto* at_two = reinterpret_cast<const __m128i*>(bytes + index + scan.rare_second);
    const __m128i both = _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(at_one), one),
                                       _mm_cmpeq_epi8(_mm_loadu_si128(at_two), two));
    auto mask = static_cast<uint32_t>(_mm_movemask_epi8(both));
    while (mask != 0) {
      const size_t candidate = index + static_cast<size_t>(__builtin_ctz(mask));
      if (matches_at(scan, candidate)) return candidate;
      mask &= mask - 1;
    }
  }
#endif
  for (; index <= last; ++index) {
    if (confirms(scan, index)) return index;
  }
  return last + 1;
}

// Replaces along matches that follow one another from window index `index`
// on, below `stop`, and returns the first index not handled. The match just
// before `index` must have been replaced inside the window, so each patch
// position here simply extends the changed run; every patch position below
// `stop` lies inside the window and the file.
size_t replace_run(Scan& scan, size_t index, size_t stop) {
  // Locals: a store into the window may alias anything reached through `scan`.
  uint8_t* const bytes = scan.window.data();
  const uint8_t* const pattern = scan.pattern.data();
  const size_t length = scan.pattern.size();
  const auto offset = static_cast<size_t>(scan.offset);
  const uint8_t code = scan.code;
  const size_t start = index;
  while (index < stop && bytes[index] == pattern[0] &&
         bytes[index + length - 1] == pattern[length - 1] &&
         (length <= 2 || std::memcmp(bytes + index + 1, pattern + 1, length - 2) == 0)) {
    bytes[index + offset] = code;
    ++index;
  }
  if (index > start) {
    scan.count += static_cast<int64_t>(index - start);
    scan.dirty_end = scan.base + static_cast<int64_t>(index - 1 + offset) + 1;
  }
  return index;
}

// Visits the positions of window indexes first..last in turn. False on a
// failed write.
bool scan_block(Scan& scan, size_t first, size_t last) {
  // Positions below this index have their patch position inside the window
  // and the file.
  const int64_t near_end = std::min(scan.end, scan.size) - scan.offset - scan.base;
  const size_t run_stop = near_end <= 0 ? 0 : std::min(last + 1, static_cast<size_t>(near_end));
  size_t index = first;
  while (index <= last) {
    index = find_match(scan, index, last);
    if (index > last) break;
    if (!replace(scan, scan.base + static_cast<int64_t>(index))) return false;
    ++index;
    if (index < run_stop) index = replace_run(scan, index, run_stop);
    for (; index <= last && matches_at(scan, index); ++index) {
      if (!replace(scan, scan.base + static_cast<int64_t>(index))) return false;
    }
    ++index;  // this one did not match
  }
  return true;
}

// Reads the next block after the bytes kept in the window. A read that falls
// short marks the real end of the file. False on a failed read.
bool fill_window(Scan& scan) {
  const auto held = static_cast<size_t>(scan.end - scan.base);
  const auto wanted =
      static_cast<size_t>(std::min(int64_t(scan.window.size() - held), scan.size - scan.end));
  if (wanted == 0) return true;
  const ssize_t got = pread_full(scan.fd, scan.window.subspan(held, wanted), scan.end);
  if (got < 0) return false;
  scan.end += got;
  if (static_cast<size_t>(got) < wanted) scan.size = scan.end;
  return true;
}

// The window index of the last position that this block can visit. While
// patch positions are kept in the window, that is the last position whose
// patch position is held too, until the end of the file is in the window.
size_t last_index(const Scan& scan, bool targets_kept) {
  const auto held = static_cast<size_t>(scan.end - scan.base);
  const size_t length = scan.pattern.size();
  if (!targets_kept || scan.end == scan.size) return held - length;
  return held - std::max(length, static_cast<size_t>(scan.offset) + 1);
}

// Moves the bytes from window index `next` on to the front of the window.
void keep_tail(Scan& scan, size_t next) {
  const auto held = static_cast<size_t>(scan.end - scan.base);
  std::memmove(scan.window.data(), scan.window.data() + next, held - next);
  scan.base += static_cast<int64_t>(next);
}

// Closes the file and gives the outcome, a fault when the close fails.
ScanOutcome finish(const Scan& scan, ScanEnd end, int stop_signal) {
  ScanOutcome outcome{scan.count, end, stop_signal, end == ScanEnd::scan_fault ? errno : 0};
  if (close(scan.fd) != 0) {
    outcome.error = errno;
    outcome.end = ScanEnd::scan_fault;
  }
  return outcome;
}

ScanOutcome fail(Scan& scan) {
  static_cast<void>(flush_pending(scan));  // keep what can still be kept
  return finish(scan, ScanEnd::scan_fault, 0);
}

}  // namespace

size_t patch_window_size(size_t length) {
  return std::max(size_t{1} << 20, 4 * length + 4);
}

ScanOutcome patch_scan(int fd, std::span<const uint8_t> pattern, std::span<uint8_t> window,
                       int64_t offset, uint8_t code, const ScanControl& control) {
  Scan scan;
  scan.fd = fd;
  scan.pattern = pattern;
  scan.window = window;
  scan.offset = offset;
  scan.code = code;
  scan.code_bytes.fill(code);
  if (pattern.empty() || offset < 0) return finish(scan, ScanEnd::scan_eof, 0);
  if (window.size() < pattern.size()) return finish(scan, ScanEnd::scan_fault, 0);
  const off_t size = lseek(fd, 0, SEEK_END);
  if (size < 0) return finish(scan, ScanEnd::scan_fault, 0);
  scan.size = size;

  const int64_t reach = std::max(int64_t(pattern.size()) - 1, offset);
  const bool targets_kept = reach <= int64_t(window.size() / 2);
  for (bool first = true;; first = false) {
    if (!fill_window(scan)) return fail(scan);
    const auto held = static_cast<size_t>(scan.end - scan.base);
    if (held < pattern.size()) break;
    if (first) rank_rare_bytes(scan, window.first(std::min(held, rarity_sample)));
    const size_t last = last_index(scan, targets_kept);
    if (!scan_block(scan, 0, last) || !flush_pending(scan)) return fail(scan);
    if (scan.end == scan.size) break;
    keep_tail(scan, last + 1);
    if (control.stop != nullptr && *control.stop != 0) {
      return finish(scan, ScanEnd::scan_stopped, *control.stop);
    }
    if (control.progress != nullptr)
      control.progress(control.progress_context, scan.base, scan.size);
  }
  return finish(scan, ScanEnd::scan_eof, 0);
}
