// Replacements whose patch positions lie past the window: a live run writes
// them to the file ahead of the scan's reads, a dry run keeps them in a
// queue (spilling to an unlinked temporary file) and lays them over the
// bytes as they are read; for a sink, the old bytes under them are read.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "fileio/fileio.h"
#include "scan/scan_internal.h"
#include "scan/scan_testing.h"

namespace {

// Keeps errno as the scan's error, blamed on the spill file.
bool spill_fault(Scan& scan) {
  scan.fault_at = ScanFaultAt::temporary;
  return fault(scan);
}

bool queue_empty(const FarQueue& queue) {
  return queue.held == 0 && queue.spill_read == queue.spill_written && queue.tail.empty();
}

// Opens the unlinked temporary file that the queue spills to. False on failure.
bool open_spill(FarQueue& queue) {
  queue.spill_fd = open_scratch_file();
  return queue.spill_fd >= 0;
}

// The series the ring holds at most, and those the tail gathers before they
// go to the spill file: the scan's own sizes unless a test has set others.
size_t ring_limit() {
  return scan_testing_queue_series != 0 ? scan_testing_queue_series : queue_series;
}

// At most ring_limit(): the tail must fit in the ring when it is taken back.
size_t spill_limit() {
  return std::min(scan_testing_spill_series != 0 ? scan_testing_spill_series : spill_series,
                  ring_limit());
}

std::span<const uint8_t> series_bytes(std::span<const Series> series) {
  return {reinterpret_cast<const uint8_t*>(series.data()), series.size_bytes()};
}

// Adds `run`, which lies after every run of `series`, to it when it continues
// the series: adjacent to a lone run, or one more run at the series' stride.
bool extend_series(Series& series, Run run) {
  const int64_t length = run.end - run.begin;
  if (series.count == 1 && series.begin + series.length == run.begin) {
    series.length += length;
    return true;
  }
  if (length != series.length) return false;
  if (series.count == 1) {
    series.stride = run.begin - series.begin;
    series.count = 2;
    return true;
  }
  if (run.begin != series.begin + series.count * series.stride) return false;
  ++series.count;
  return true;
}

// Doubles the ring, up to ring_limit(), keeping its series in order.
void grow_ring(FarQueue& queue) {
  std::vector<Series> grown(std::min(std::max(2 * queue.ring.size(), size_t{256}), ring_limit()));
  for (size_t index = 0; index < queue.held; ++index)
    grown[index] = queue.ring[(queue.first + index) % queue.ring.size()];
  queue.ring.swap(grown);
  queue.first = 0;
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
  const auto stored = static_cast<size_t>(queue.spill_written - queue.spill_read) / sizeof(Series);
  const size_t wanted = std::min(stored, queue.ring.size());
  const std::span bytes(reinterpret_cast<uint8_t*>(queue.ring.data()), wanted * sizeof(Series));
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

// Writes one run past the window from the code bytes, a piece at a time, and
// counts it. False on a failed write.
bool write_code_run(Scan& scan, Run run) {
  scan.code_bytes.resize(far_chunk, scan.code);
  for (int64_t at = run.begin; at < run.end;) {
    const auto piece = static_cast<size_t>(std::min(run.end - at, int64_t{far_chunk}));
    if (!pwrite_all(scan.fd, std::span(scan.code_bytes).first(piece), at)) return fault(scan);
    at += static_cast<int64_t>(piece);
  }
  scan.count += run.end - run.begin;
  return true;
}

}  // namespace

bool queue_push(Scan& scan, Run run) {
  FarQueue& queue = scan.far;
  const Series lone = {run.begin, run.end - run.begin, 0, 1};
  if (!queue.tail.empty()) {
    if (extend_series(queue.tail.back(), run)) return true;
  } else if (queue.spill_read == queue.spill_written) {
    if (queue.held != 0 &&
        extend_series(queue.ring[(queue.first + queue.held - 1) % queue.ring.size()], run)) {
      return true;
    }
    if (queue.held == queue.ring.size() && queue.ring.size() < ring_limit()) grow_ring(queue);
    if (queue.held < queue.ring.size()) {
      queue.ring[(queue.first + queue.held) % queue.ring.size()] = lone;
      ++queue.held;
      return true;
    }
  }
  queue.tail.push_back(lone);
  if (queue.tail.size() < spill_limit()) return true;
  if (queue.spill_fd < 0 && !open_spill(queue)) return spill_fault(scan);
  const std::span<const uint8_t> bytes = series_bytes(queue.tail);
  if (!pwrite_all(queue.spill_fd, bytes, queue.spill_written)) return spill_fault(scan);
  queue.spill_written += static_cast<int64_t>(bytes.size());
  queue.tail.clear();
  return true;
}

bool apply_queued(Scan& scan, int64_t from) {
  FarQueue& queue = scan.far;
  for (;;) {
    if (queue.held == 0) {
      if (queue_empty(queue)) return true;
      if (!queue_refill(scan)) return false;
    }
    Series& series = queue.ring[queue.first];
    for (; series.count > 0; --series.count, series.begin += series.stride) {
      if (series.begin >= scan.end) return true;
      const int64_t run_end = series.begin + series.length;
      const int64_t begin = std::max(series.begin, from);
      const int64_t end = std::min(run_end, scan.end);
      if (begin < end) {
        std::memset(scan.window.data() + (begin - scan.base), scan.code,
                    static_cast<size_t>(end - begin));
      }
      // The rest of a run the window ends in is laid after the next read.
      if (run_end > scan.end) return true;
    }
    queue.first = (queue.first + 1) % queue.ring.size();
    --queue.held;
  }
}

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

bool write_far_runs(Scan& scan, std::span<const Run> runs) {
  for (size_t index = 0; index < runs.size();) {
    const int64_t begin = runs[index].begin;
    size_t last = index;
    while (last + 1 < runs.size() && runs[last + 1].end - begin <= int64_t{far_chunk})
      ++last;
    if (last == index) {
      if (!write_code_run(scan, runs[index])) return false;
      ++index;
      continue;
    }
    const int64_t end = runs[last].end;
    scan.piece.resize(far_chunk);
    const std::span<uint8_t> piece = std::span(scan.piece).first(static_cast<size_t>(end - begin));
    const ssize_t got = pread_full(scan.fd, piece, begin);
    if (got < 0) return fault(scan);
    const int64_t found = begin + got;  // the file may have shrunk since its size was taken
    for (; index <= last && runs[index].begin < found; ++index) {
      const int64_t to = std::min(runs[index].end, found);
      std::memset(piece.data() + (runs[index].begin - begin), scan.code,
                  static_cast<size_t>(to - runs[index].begin));
      scan.count += to - runs[index].begin;
    }
    index = last + 1;
    if (!pwrite_all(scan.fd, piece.first(static_cast<size_t>(got)), begin)) return fault(scan);
  }
  return true;
}

const char* scan_temporary_folder() {
  const char* const folder = std::getenv("TMPDIR");
  return folder == nullptr || *folder == '\0' ? "/tmp" : folder;
}

bool close_spill(const Scan& scan) {
  return scan.far.spill_fd < 0 || close(scan.far.spill_fd) == 0;
}
