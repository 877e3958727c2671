// Compares the block scan with the literal reference on inputs decoded from
// the fuzzer's bytes: the pattern's length, the offset, the code, the window's
// size, an alphabet switch, the step in which windows are read, the kind of
// mask (none, any, or no byte fixed wholly), then the pattern, its mask and
// the file. Each input is scanned live and dry, without a sink, with one and
// with one that makes its batches durable late, on every search path the
// processor runs: a live scan leaves the reference's bytes, a dry one the file
// as it was, and both give the reference's count and, to a sink, its list of
// replacements; no byte of a late sink's batch is in the file before the
// batch is durable.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fileio/fileio.h"
#include "scan/scan.h"
#include "scan/scan_path.h"
#include "scan/scan_testing.h"
#include "scan_reference.h"

namespace {

constexpr size_t header_size = 7;
constexpr size_t big_window = size_t{1} << 20;

struct Input {
  Pattern pattern;
  std::vector<uint8_t> file;
  int64_t offset = 0;
  uint8_t code = 0;
  size_t window = 0;
  size_t step = 0;  // 0: the scan's own
};

// Most offsets are near the pattern; some reach far past a small window.
int64_t decode_offset(uint8_t byte) {
  if (byte < 192) return byte % 48;
  return int64_t{byte - 192} * 29 + 48;
}

// With a small alphabet matches overlap and replacements feed later ones.
uint8_t decode_byte(uint8_t byte, bool small_alphabet) {
  return small_alphabet ? static_cast<uint8_t>('A' + byte % 3) : byte;
}

// The mask of one pattern byte: with kind 0 every byte is fixed, with kind 1
// a byte is fixed, free or half fixed, with kind 2 never wholly fixed.
uint8_t decode_mask(uint8_t byte, uint8_t kind) {
  constexpr std::array<uint8_t, 4> masks = {0xFF, 0x00, 0xF0, 0x0F};
  if (kind == 0) return 0xFF;
  if (kind == 1) return masks[byte % 4];
  return masks[1 + byte % 3];
}

bool decode(const uint8_t* data, size_t size, Input& input) {
  if (size < header_size) return false;
  const size_t length = 1 + data[0] % 24;
  input.offset = decode_offset(data[1]);
  const bool small_alphabet = (data[4] & 1) != 0;
  input.code = decode_byte(data[2], small_alphabet && (data[4] & 2) != 0);
  input.window = data[3] == 255 ? big_window : length + 1 + data[3] % 64;
  // Mostly steps of a few bytes, so that a window takes several.
  input.step = data[5] < 32 ? 0 : 1 + data[5] % 40;
  const auto kind = static_cast<uint8_t>(data[6] % 3);
  const size_t masks = kind == 0 ? 0 : length;
  if (size < header_size + length + masks) return false;
  for (size_t index = 0; index < length; ++index) {
    input.pattern.bytes.push_back(decode_byte(data[header_size + index], small_alphabet));
    const uint8_t mask = kind == 0 ? 0 : data[header_size + length + index];
    input.pattern.mask.push_back(decode_mask(mask, kind));
  }
  if (!pattern_well_formed(input.pattern)) input.pattern.mask[0] = 0xF0;
  for (size_t index = header_size + length + masks; index < size; ++index)
    input.file.push_back(decode_byte(data[index], small_alphabet));
  return true;
}

bool same_change(const ScanChange& one, const ScanChange& other) {
  return one.offset == other.offset && one.before == other.before && one.after == other.after;
}

// What a sink has been handed: every batch's changes, and for a late sink
// the batch taken last and whether it has been made durable since.
struct Collected {
  std::vector<ScanChange> changes;
  int fd = -1;  // the fuzzer's own descriptor on the file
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

// A late sink's word that its last batch is durable: none of its bytes may
// be in the file yet.
bool made_durable(void* context) {
  auto& collected = *static_cast<Collected*>(context);
  if (!collected.outstanding) __builtin_trap();
  collected.outstanding = false;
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

// One scan of the input in memory; traps on any difference from `expected`.
void check_scan(const Input& input, bool dry_run, SinkKind sink,
                const std::vector<uint8_t>& expected, int64_t count,
                const std::vector<ScanChange>& changes) {
  const int fd = memfd_create("fuzz_scan", MFD_CLOEXEC);
  if (fd < 0 || !write_all(fd, input.file)) __builtin_trap();
  static std::array<uint8_t, big_window> window;
  Collected seen;
  seen.fd = fd;
  ScanControl control;
  control.dry_run = dry_run;
  if (sink == SinkKind::taking) control.sink = {collect, &seen};
  if (sink == SinkKind::late) control.sink = {collect_late, &seen, made_durable};
  const ScanOutcome outcome =
      patch_scan(dup(fd), input.pattern, std::span(window).first(input.window), input.offset,
                 input.code, control);
  std::vector<uint8_t> after(expected.size() + 1);
  const ssize_t got = pread_full(fd, after, 0);
  close(fd);
  if (outcome.end != ScanEnd::scan_eof || outcome.count != count) __builtin_trap();
  if (got != static_cast<ssize_t>(expected.size())) __builtin_trap();
  after.resize(expected.size());
  if (after != (dry_run ? input.file : expected)) __builtin_trap();
  if (sink != SinkKind::none && !std::equal(seen.changes.begin(), seen.changes.end(),
                                            changes.begin(), changes.end(), same_change)) {
    __builtin_trap();
  }
  if (seen.outstanding) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input input;
  if (!decode(data, size, input)) return 0;
  std::vector<uint8_t> expected = input.file;
  std::vector<ScanChange> changes;
  const int64_t count = reference_scan_masked(
      expected, input.pattern.bytes, input.pattern.mask, input.offset, input.code, -1,
      [&changes](const ScanChange& change) { changes.push_back(change); });
  scan_testing_step = input.step;
  // Every mode on every search path.
  static const ScanPath best = scan_path();
  for (const ScanPath path : {ScanPath::scalar, ScanPath::sse2, ScanPath::avx2}) {
    if (!scan_use_path(path)) continue;
    for (const bool dry_run : {false, true}) {
      for (const SinkKind sink : {SinkKind::none, SinkKind::taking, SinkKind::late})
        check_scan(input, dry_run, sink, expected, count, changes);
    }
  }
  scan_use_path(best);
  return 0;
}
