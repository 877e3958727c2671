// What the fuzz targets share: the decoding of bytes and masks, the sinks
// that collect a scan's changes, and the run of every mode on every search
// path. Each target includes it once.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fileio/fileio.h"
#include "scan/scan.h"
#include "scan/scan_path.h"

namespace {

// With a small alphabet matches overlap and replacements feed later ones.
uint8_t decode_byte(uint8_t byte, bool small_alphabet) {
  return small_alphabet ? static_cast<uint8_t>('A' + byte % 3) : byte;
}

// The mask of one pattern byte: with kind 0 every byte is fixed, with kind 1
// a byte is fixed, free or half fixed, with kind 2 never wholly fixed.
uint8_t decode_mask(uint8_t byte, unsigned kind) {
  constexpr std::array<uint8_t, 4> masks = {0xFF, 0x00, 0xF0, 0x0F};
  if (kind == 0) return 0xFF;
  if (kind == 1) return masks[byte % 4];
  return masks[1 + byte % 3];
}

bool same_change(const ScanChange& one, const ScanChange& other) {
  return one.offset == other.offset && one.before == other.before && one.after == other.after;
}

// What a sink has been handed: every batch's changes, and for a late sink
// the batch taken last and whether it has been made durable since.
struct Collected {
  std::vector<ScanChange> changes;
  int fd = -1;  // the fuzzer's own descriptor on the file, when it checks it
  size_t awaiting_from = 0;
  bool outstanding = false;
};

// Appends every batch to the changes collected. A late sink's batch must
// have been made durable before the next comes.
bool collect(void* context, std::span<const ScanChange> batch) {
  auto& collected = *static_cast<Collected*>(context);
  if (batch.empty()) __builtin_trap();
  if (collected.outstanding) __builtin_trap();
  collected.awaiting_from = collected.changes.size();
  collected.changes.insert(collected.changes.end(), batch.begin(), batch.end());
  return true;
}

bool collect_late(void* context, std::span<const ScanChange> batch) {
  const bool taken = collect(context, batch);
  static_cast<Collected*>(context)->outstanding = true;
  return taken;
}

// A late sink's word that its last batch is durable: where the fuzzer
// checks the file, none of its bytes may be in the file yet.
bool made_durable(void* context) {
  auto& collected = *static_cast<Collected*>(context);
  if (!collected.outstanding) __builtin_trap();
  collected.outstanding = false;
  if (collected.fd < 0) return true;
  for (size_t index = collected.awaiting_from; index < collected.changes.size(); ++index) {
    const ScanChange& change = collected.changes[index];
    std::array<uint8_t, 1> byte{};
    if (pread_full(collected.fd, byte, change.offset) != 1 || byte[0] != change.before) {
      __builtin_trap();
    }
  }
  return true;
}

enum class SinkKind : uint8_t { none, taking, late };

// The sink of `kind` collecting into `seen`.
ScanSink sink_of(SinkKind kind, Collected& seen) {
  if (kind == SinkKind::taking) return {collect, &seen};
  if (kind == SinkKind::late) return {collect_late, &seen, made_durable};
  return {};
}

// Calls `check(dry_run, sink)` live and dry, without a sink, with one and
// with a late one, on every search path the processor runs; the best path
// is used again afterwards.
template <typename Check>
void every_mode(Check check) {
  static const ScanPath best = scan_path();
  for (const ScanPath path : {ScanPath::scalar, ScanPath::sse2, ScanPath::avx2}) {
    if (!scan_use_path(path)) continue;
    for (const bool dry_run : {false, true}) {
      for (const SinkKind sink : {SinkKind::none, SinkKind::taking, SinkKind::late})
        check(dry_run, sink);
    }
  }
  scan_use_path(best);
}

}  // namespace
