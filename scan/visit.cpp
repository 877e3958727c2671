// The positions of one step: candidates from the search, the replacement
// each match asks for, and runs of matches that follow one another taken
// directly (in bulk for a pattern of one repeated byte).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "scan/scan_internal.h"
#include "scan/search/search.h"

namespace {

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

// True when the window's bytes from `index` on equal the pattern.
bool matches_at(const Scan& scan, size_t index) {
  return matches_at(scan.needle, scan.window.data() + index);
}

// The first window index in [first, last] at which the pattern begins, or
// last + 1 when there is none.
size_t find_match(const Scan& scan, size_t first, size_t last) {
  return find_match(scan.needle, *scan.kernels, scan.window.data(), first, last);
}

// How many of the `count` bytes from `at` on equal `value`, from the first.
size_t equal_run(const Scan& scan, const uint8_t* at, size_t count, uint8_t value) {
  return scan.kernels->equal_run(at, count, value);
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
  const Needle needle = scan.needle;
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
  while (index < stop && matches_at(needle, bytes + index)) {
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
  const Needle needle = scan.needle;
  const size_t start = index;
  if constexpr (!Record) {
    // Patch positions past the window change nothing this window compares.
    if (scan.uniform && stop - index >= bulk_least)
      index += bulk_matches(scan, index, stop - index);
  }
  if constexpr (Record) stop = std::min(stop, index + (max_changes - scan.changes.size()));
  while (index < stop && matches_at(needle, bytes + index)) {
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
bool visit_step(Scan& scan, size_t first, size_t last) {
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

}  // namespace

bool scan_step(Scan& scan, size_t first, size_t last) {
  return scan.sink.take != nullptr ? visit_step<true>(scan, first, last)
                                   : visit_step<false>(scan, first, last);
}
