// Compares the rule scan with the literal model of rule_reference.h on rule
// sets decoded from the fuzzer's bytes: the number of rules (up to 48, so
// that sets are found rule by rule, in buckets and hashed), the window, the
// step and the pages kept ahead, an alphabet switch, a range, the tables of
// a hashed group (one, two or as the sample has them) and the length of the
// file's first part, then that part, then each rule (its pattern with a
// mask, or a place in the file to copy a literal one from, offset, write
// with a mask, guard and limit) while there are bytes for them, then the
// rest of the file; rules beyond those take literal patterns of 4 to 20
// bytes from the file (with a flag, the first 7 bytes of those of 11 or
// more free, so that they are hashed by keys further on, and one of the
// second to fourth of the others; with another their second and fifth, so
// that they are hashed by the shape of the bytes fixed; with both, the
// eighth, tenth and twelfth of those of 13 or more too, so that they are
// hashed by a shape further on; with a third, 0 to 59 free bytes before
// each, a count each, so that they are hashed by floating keys). Each input is scanned live and
// dry, without a sink, with one and with one that makes its batches durable late, on every search
// path the processor runs: a live scan leaves the model's bytes, a dry one the file as it was, both
// give its count and skips, and a sink gets its changes in order.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fileio/fileio.h"
#include "fuzz/fuzz_common.h"
#include "rule_reference.h"
#include "scan/rule_scan.h"
#include "scan/rule_scan_testing.h"
#include "scan/scan_path.h"

namespace {

constexpr size_t header_size = 8;
constexpr size_t rule_header_size = 5;

// Reads the fuzzer's bytes in order; past their end every byte is 0.
struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  uint8_t next() { return at < size ? data[at++] : 0; }
};

Pattern decode_pattern(Reader& reader, size_t length, unsigned kind, bool small_alphabet) {
  Pattern pattern;
  for (size_t index = 0; index < length; ++index)
    pattern.bytes.push_back(decode_byte(reader.next(), small_alphabet));
  for (size_t index = 0; index < length; ++index)
    pattern.mask.push_back(kind == 0 ? uint8_t{0xFF} : decode_mask(reader.next(), kind));
  return pattern;
}

// Most offsets are near the pattern; some reach far past a small window.
int64_t decode_offset(uint8_t byte) {
  if (byte < 200) return byte % 8;
  return int64_t{byte - 200} * 37;
}

struct Input {
  RuleSet set;
  std::vector<uint8_t> file;
  size_t window = 0;
  size_t step = 0;
  size_t pages = 0;
  size_t tables = 0;
};

bool decode(const uint8_t* data, size_t size, Input& input) {
  if (size < header_size) return false;
  Reader reader{data, size};
  const size_t rules = 1 + reader.next() % 48;
  const uint8_t window = reader.next();
  input.window = window == 255 ? 0 : 8 + window % 64;
  const uint8_t step = reader.next();
  input.step = step < 32 ? 0 : 1 + step % 40;
  input.pages = 1 + reader.next() % 3;
  const uint8_t flags = reader.next();
  const bool small_alphabet = (flags & 1) != 0;
  input.tables = (flags >> 2) % 3;
  const bool early_free = (flags & 0x10) != 0;
  const bool sparse = (flags & 0x20) != 0;
  const bool floating = (flags & 0x40) != 0;
  const uint8_t from = reader.next();
  const uint8_t to = reader.next();
  if ((flags & 2) != 0) {
    input.set.from = from;
    input.set.to = int64_t{from} + to;
  }
  const size_t first_part = std::min<size_t>(size - reader.at, size_t{reader.next()} * 4);
  for (size_t index = 0; index < first_part; ++index)
    input.file.push_back(decode_byte(reader.next(), small_alphabet));
  for (size_t number = 0; number < rules; ++number) {
    if (reader.at + rule_header_size > size) break;
    PatchRule rule;
    const size_t length = 1 + reader.next() % 8;
    rule.offset = decode_offset(reader.next());
    const size_t written = 1 + reader.next() % 4;
    const uint8_t kinds = reader.next();
    const uint8_t limit = reader.next();
    if ((kinds & 0x20) != 0 && input.file.size() >= length) {
      // A literal pattern from the file: one byte for many.
      const size_t place = reader.next() * 7 % (input.file.size() - length + 1);
      const auto from_file = input.file.begin() + static_cast<ptrdiff_t>(place);
      rule.pattern.bytes.assign(from_file, from_file + static_cast<ptrdiff_t>(length));
      rule.pattern.mask.assign(length, 0xFF);
    } else {
      rule.pattern = decode_pattern(reader, length, kinds % 3, small_alphabet);
    }
    if (std::all_of(rule.pattern.mask.begin(), rule.pattern.mask.end(),
                    [](uint8_t mask) { return mask == 0; })) {
      rule.pattern.mask[0] = 0xF0;
    }
    rule.write = decode_pattern(reader, written, (kinds >> 2) % 3, small_alphabet);
    if ((kinds & 0x40) != 0) rule.expect = decode_pattern(reader, written, 1, small_alphabet);
    if ((kinds & 0x80) != 0) rule.max_matches = limit % 6;
    input.set.rules.push_back(std::move(rule));
  }
  if (input.set.rules.empty()) return false;
  for (size_t index = reader.at; index < size; ++index)
    input.file.push_back(decode_byte(data[index], small_alphabet));
  // The rules the bytes ran out for: literal patterns from the file, each
  // with the write of a rule decoded, so that few bytes make sets large
  // enough to hash.
  for (size_t number = input.set.rules.size(); number < rules; ++number) {
    PatchRule rule = input.set.rules[number % input.set.rules.size()];
    const size_t free = floating ? number * 7 % 60 : 0;
    const size_t length = free + (number % 3 == 0 ? 8 + number % 13 : 4 + number % 4);
    if (input.file.size() >= length) {
      const size_t place = number * 13 % (input.file.size() - length + 1);
      const auto from_file = input.file.begin() + static_cast<ptrdiff_t>(place);
      rule.pattern.bytes.assign(from_file, from_file + static_cast<ptrdiff_t>(length));
      rule.pattern.mask.assign(length, 0xFF);
      if (early_free && length >= 11) {
        std::fill_n(rule.pattern.mask.begin(), 7, uint8_t{0});
      } else if (early_free) {
        rule.pattern.mask[1 + number % 3] = number % 2 == 0 ? 0x00 : 0x0F;
      }
      if (sparse) {
        rule.pattern.mask[1] = 0x00;
        if (length > 5) rule.pattern.mask[4] = 0xF0;
      }
      if (early_free && sparse && length >= 13) {
        // Keyed by a shape further on: the ninth, eleventh and the rest.
        rule.pattern.mask[7] = 0x00;
        rule.pattern.mask[9] = 0x00;
        rule.pattern.mask[11] = 0x00;
      }
      std::fill_n(rule.pattern.mask.begin(), free, uint8_t{0});
    }
    input.set.rules.push_back(std::move(rule));
  }
  return true;
}

// One scan of the input in memory; traps on any difference from `expected`.
void check_scan(const Input& input, bool dry_run, SinkKind sink, const RuleReference& expected) {
  const int fd = memfd_create("fuzz_rules", MFD_CLOEXEC);
  if (fd < 0 || !write_all(fd, input.file)) __builtin_trap();
  Collected seen;
  ScanControl control;
  control.dry_run = dry_run;
  control.sink = sink_of(sink, seen);
  RuleWindow window = rule_window(input.set);
  const RuleOutcome outcome = rule_scan(dup(fd), input.set, window, control);
  std::vector<uint8_t> after(input.file.size() + 1);
  const ssize_t got = pread_full(fd, after, 0);
  close(fd);
  if (outcome.scan.end != ScanEnd::scan_eof || outcome.scan.count != expected.count ||
      outcome.skipped != expected.skipped) {
    __builtin_trap();
  }
  if (got != static_cast<ssize_t>(input.file.size())) __builtin_trap();
  after.resize(input.file.size());
  if (after != (dry_run ? input.file : expected.after)) __builtin_trap();
  if (sink != SinkKind::none &&
      !std::equal(seen.changes.begin(), seen.changes.end(), expected.changes.begin(),
                  expected.changes.end(), same_change)) {
    __builtin_trap();
  }
  if (seen.outstanding) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input input;
  if (!decode(data, size, input)) return 0;
  const RuleReference expected = reference_rules(input.file, input.set);
  rule_scan_testing_window = input.window;
  rule_scan_testing_step = input.step;
  far_testing_kept_pages = input.pages;
  rule_candidates_testing_tables = input.tables;
  every_mode([&](bool dry_run, SinkKind sink) { check_scan(input, dry_run, sink, expected); });
  return 0;
}
