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

namespace {

bool queue_empty(const FarQueue& queue) {
  return queue.held == 0 && queue.spill_read == queue.spill_written && queue.tail.empty();
}

// Opens the unlinked temporary file that the queue spills to. False on failure.
bool open_spill(FarQueue& queue) {
  const char* folder = std::getenv("TMPDIR");
  if (folder == nullptr || *folder == '\0') folder = "/tmp";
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
  if (got < 0) return fault(scan);
  if (static_cast<size_t>(got) != bytes.size()) {
    errno = EIO;  // the spill file lost what was written to it
    return fault(scan);
  }
  queue.held = wanted;
  queue.spill_read += got;
  if (queue.spill_read == queue.spill_written) {
    queue.spill_read = queue.spill_written = 0;
    if (ftruncate(queue.spill_fd, 0) != 0) return fault(scan);
  }
  return true;
}

}  // namespace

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
  if (queue.spill_fd < 0 && !open_spill(queue)) return fault(scan);
  if (!pwrite_all(queue.spill_fd, run_bytes(queue.tail), queue.spill_written)) return fault(scan);
  queue.spill_written += static_cast<int64_t>(run_bytes(queue.tail).size());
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

bool write_far_run(Scan& scan, Run run) {
  scan.code_bytes.resize(far_chunk, scan.code);
  for (int64_t at = run.begin; at < run.end;) {
    const auto piece = static_cast<size_t>(std::min(run.end - at, int64_t{far_chunk}));
    if (!pwrite_all(scan.fd, std::span(scan.code_bytes).first(piece), at)) return fault(scan);
    at += static_cast<int64_t>(piece);
  }
  return true;
}

bool close_spill(const Scan& scan) {
  return scan.far.spill_fd < 0 || close(scan.far.spill_fd) == 0;
}
