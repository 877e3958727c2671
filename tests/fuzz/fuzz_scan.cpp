// Compares the block scan with the literal reference on inputs decoded from
// the fuzzer's bytes: the pattern's length, the offset, the code, the window's
// size, an alphabet switch, the step in which windows are read, then the
// pattern and the file. Each input is
// scanned live and dry, with and without a sink, and live on every search
// path the processor runs: a live scan leaves the reference's bytes, a dry
// one the file as it was, and both give the reference's count and, to a
// sink, its list of replacements.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fileio/fileio.h"
#include "patch/scan.h"
#include "patch/scan_path.h"
#include "patch/scan_testing.h"
#include "scan_reference.h"

namespace {

constexpr size_t header_size = 6;
constexpr size_t big_window = size_t{1} << 20;

struct Input {
  std::vector<uint8_t> pattern;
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

bool decode(const uint8_t* data, size_t size, Input& input) {
  if (size < header_size) return false;
  const size_t length = 1 + data[0] % 24;
  input.offset = decode_offset(data[1]);
  const bool small_alphabet = (data[4] & 1) != 0;
  input.code = decode_byte(data[2], small_alphabet && (data[4] & 2) != 0);
  input.window = data[3] == 255 ? big_window : length + 1 + data[3] % 64;
  // Mostly steps of a few bytes, so that a window takes several.
  input.step = data[5] < 32 ? 0 : 1 + data[5] % 40;
  if (size < header_size + length) return false;
  for (size_t index = header_size; index < size; ++index) {
    const uint8_t byte = decode_byte(data[index], small_alphabet);
    (index < header_size + length ? input.pattern : input.file).push_back(byte);
  }
  return true;
}

bool same_change(const ScanChange& one, const ScanChange& other) {
  return one.offset == other.offset && one.before == other.before && one.after == other.after;
}

// Appends every batch to the vector of changes that `context` points to.
bool collect(void* context, std::span<const ScanChange> batch) {
  auto& changes = *static_cast<std::vector<ScanChange>*>(context);
  if (batch.empty()) __builtin_trap();
  changes.insert(changes.end(), batch.begin(), batch.end());
  return true;
}

// One scan of the input in memory; traps on any difference from `expected`.
void check_scan(const Input& input, bool dry_run, bool sink, const std::vector<uint8_t>& expected,
                int64_t count, const std::vector<ScanChange>& changes) {
  const int fd = memfd_create("fuzz_scan", MFD_CLOEXEC);
  if (fd < 0 || !write_all(fd, input.file)) __builtin_trap();
  static std::array<uint8_t, big_window> window;
  std::vector<ScanChange> seen;
  ScanControl control;
  control.dry_run = dry_run;
  if (sink) control.sink = {collect, &seen};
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
  if (sink && !std::equal(seen.begin(), seen.end(), changes.begin(), changes.end(), same_change))
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input input;
  if (!decode(data, size, input)) return 0;
  std::vector<uint8_t> expected = input.file;
  std::vector<ScanChange> changes;
  const int64_t count =
      reference_scan(expected, input.pattern, input.offset, input.code, -1,
                     [&changes](const ScanChange& change) { changes.push_back(change); });
  scan_testing_step = input.step;
  // Every mode on the best search path, the live scan on every other one.
  static const ScanPath best = scan_path();
  for (const ScanPath path : {ScanPath::scalar, ScanPath::sse2, ScanPath::avx2}) {
    if (path == best || !scan_use_path(path)) continue;
    check_scan(input, false, false, expected, count, changes);
  }
  scan_use_path(best);
  for (const bool dry_run : {false, true}) {
    for (const bool sink : {false, true})
      check_scan(input, dry_run, sink, expected, count, changes);
  }
  return 0;
}
