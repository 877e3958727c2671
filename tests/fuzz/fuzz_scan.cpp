// Compares the block scan with the literal reference on inputs decoded from
// the fuzzer's bytes: the pattern's length, the offset, the code, the window's
// size, an alphabet switch, the step in which windows are read, the kind of
// mask (none, any, or no byte fixed wholly), then the pattern, its mask and
// the file. Each input is scanned live and dry, without a sink, with one and
// with one that makes its batches durable late, on every search path the
// processor runs: a live scan leaves the reference's bytes, a dry one the file
// as it was, and both give the reference's count and, to a sink, its list of
// replacements; no byte of a late sink's batch is in the file before the
// batch is durable. The search over bytes held (pattern_absent) finds the
// pattern in the file exactly where one position after another does.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fileio/fileio.h"
#include "fuzz/fuzz_common.h"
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
  control.sink = sink_of(sink, seen);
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
  const bool found = reference_found(input.file, input.pattern.bytes, input.pattern.mask);
  every_mode([&](bool dry_run, SinkKind sink) {
    check_scan(input, dry_run, sink, expected, count, changes);
    if (!dry_run && sink == SinkKind::none && pattern_absent(input.pattern, input.file) == found)
      __builtin_trap();
  });
  return 0;
}
