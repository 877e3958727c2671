#include "scan/apply.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "fileio/fileio.h"

namespace {

// The file is read, and written back, a piece of this size at a time.
constexpr int64_t piece_size = 1024 * 1024;
// The most changes one batch holds (the sink's contract).
constexpr size_t max_batch = 64 * 1024;

// The bytes of the file [base, base + size()) as last read.
struct Piece {
  std::vector<uint8_t> bytes;
  int64_t base = 0;
  size_t held = 0;
};

// Makes `piece` hold the byte at `offset` (and what follows, up to a piece).
// False on a failed read; a byte past the end leaves `held` short of it.
bool read_piece(int fd, Piece& piece, int64_t offset) {
  if (offset >= piece.base && offset < piece.base + static_cast<int64_t>(piece.held)) return true;
  piece.bytes.resize(static_cast<size_t>(piece_size));
  const ssize_t got = pread_full(fd, piece.bytes, offset);
  if (got < 0) return false;
  piece.base = offset;
  piece.held = static_cast<size_t>(got);
  return true;
}

bool file_size(int fd, int64_t& size) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return false;
  size = info.st_size;
  if (S_ISREG(info.st_mode)) return true;
  const off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0) return false;
  size = end;
  return true;
}

ApplyOutcome fault(ApplyOutcome outcome) {
  outcome.scan.end = ScanEnd::scan_fault;
  outcome.scan.error = errno;
  return outcome;
}

// Checks every change; fills `wanted` with those still to write.
ApplyOutcome check(int fd, std::span<const ScanChange> changes, std::vector<ScanChange>& wanted) {
  ApplyOutcome outcome;
  int64_t size = 0;
  if (!file_size(fd, size)) return fault(outcome);
  Piece piece;
  for (const ScanChange& change : changes) {
    if (change.offset >= size || change.offset < 0) {
      outcome.refused = true;
      outcome.past_end = true;
      outcome.refused_change = change;
      return outcome;
    }
    if (!read_piece(fd, piece, change.offset)) return fault(outcome);
    const auto at = static_cast<size_t>(change.offset - piece.base);
    if (at >= piece.held) {
      outcome.refused = true;
      outcome.past_end = true;
      outcome.refused_change = change;
      return outcome;
    }
    const uint8_t byte = piece.bytes[at];
    if (byte == change.before && change.before != change.after) {
      wanted.push_back(change);
    } else if (byte == change.after) {
      ++outcome.done;
    } else {
      outcome.refused = true;
      outcome.refused_change = change;
      outcome.found = byte;
      return outcome;
    }
  }
  return outcome;
}

// Writes the changes of one batch, a piece of the file at a time: the bytes
// from a piece's first change to its last are written once.
bool write_batch(int fd, std::span<const ScanChange> batch, Piece& piece) {
  size_t first = 0;
  while (first < batch.size()) {
    if (!read_piece(fd, piece, batch[first].offset)) return false;
    size_t last = first;
    while (last + 1 < batch.size() &&
           batch[last + 1].offset < piece.base + static_cast<int64_t>(piece.held)) {
      ++last;
    }
    for (size_t index = first; index <= last; ++index)
      piece.bytes[static_cast<size_t>(batch[index].offset - piece.base)] = batch[index].after;
    const auto from = static_cast<size_t>(batch[first].offset - piece.base);
    const auto to = static_cast<size_t>(batch[last].offset - piece.base) + 1;
    if (!pwrite_all(fd, std::span(piece.bytes).subspan(from, to - from), piece.base + from)) {
      return false;
    }
    first = last + 1;
  }
  return true;
}

ApplyOutcome finish(int fd, ApplyOutcome outcome) {
  if (close(fd) != 0 && outcome.scan.end != ScanEnd::scan_fault) {
    outcome.scan.end = ScanEnd::scan_fault;
    outcome.scan.error = errno;
  }
  return outcome;
}

}  // namespace

ApplyOutcome apply_check(int fd, std::span<const ScanChange> changes,
                         std::vector<ScanChange>& wanted) {
  wanted.clear();
  for (size_t index = 1; index < changes.size(); ++index) {
    if (changes[index].offset <= changes[index - 1].offset) {
      errno = EINVAL;
      return fault({});
    }
  }
  return check(fd, changes, wanted);
}

void apply_write(int fd, std::span<const ScanChange> wanted, const ScanControl& control,
                 ApplyOutcome& outcome) {
  Piece piece;
  for (size_t at = 0; at < wanted.size(); at += max_batch) {
    if (control.stop != nullptr && *control.stop != 0) {
      outcome.scan.end = ScanEnd::scan_stopped;
      outcome.scan.stop_signal = *control.stop;
      break;
    }
    const auto batch = wanted.subspan(at, std::min(max_batch, wanted.size() - at));
    const ScanSink& sink = control.sink;
    if (sink.take != nullptr && (!sink.take(sink.context, batch) ||
                                 (sink.durable != nullptr && !sink.durable(sink.context)))) {
      outcome.scan.end = ScanEnd::scan_fault;
      outcome.scan.error = 0;
      break;
    }
    if (!control.dry_run && !write_batch(fd, batch, piece)) {
      outcome = fault(outcome);
      break;
    }
    outcome.scan.count += static_cast<int64_t>(batch.size());
  }
  if (outcome.scan.end != ScanEnd::scan_fault && !control.dry_run && outcome.scan.count > 0 &&
      fsync(fd) != 0) {
    outcome = fault(outcome);
  }
  outcome = finish(fd, outcome);
}
