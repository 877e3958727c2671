// The window: reads in steps, the bytes kept for later positions, and the
// record of a window's replacements, cut at the file's current size, handed
// to the sink and written back in runs (by halves for a sink that makes its
// batches durable late).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "fileio/fileio.h"
#include "scan/scan_internal.h"
#include "scan/scan_testing.h"

namespace {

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
  const std::span<const Run> far = std::span(runs).subspan(index);
  if (!scan.dry_run) return write_far_runs(scan, far);
  for (const Run run : far) {
    if (!queue_push(scan, run)) return false;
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

}  // namespace

bool current_size(Scan& scan, int64_t& size) {
  return file_size_now(scan.fd, size) || fault(scan);
}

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

size_t visit_end(const Scan& scan, bool targets_kept) {
  const auto held = static_cast<size_t>(scan.end - scan.base);
  size_t needed = scan.pattern.size();
  if (targets_kept && scan.end < scan.size) {
    needed = std::max(needed, static_cast<size_t>(scan.offset) + 1);
  }
  return held < needed ? 0 : held - needed + 1;
}

size_t step_for(const Scan& scan, size_t window, bool targets_kept) {
  if (!targets_kept && scan.offset < static_cast<int64_t>(window)) return window;
  return std::min(window, scan_testing_step != 0 ? scan_testing_step : step_size);
}

void keep_tail(Scan& scan, size_t next) {
  const auto held = static_cast<size_t>(scan.end - scan.base);
  std::memmove(scan.window.data(), scan.window.data() + next, held - next);
  scan.base += static_cast<int64_t>(next);
}
