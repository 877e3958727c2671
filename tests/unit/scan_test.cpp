// The patch scan against the literal one-window-per-position reference, its
// examples, files over 4 GiB, failing files, stop requests and the report.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "fileio/fileio.h"
#include "scan/scan.h"
#include "scan/scan_path.h"
#include "scan/scan_testing.h"
#include "scan_reference.h"
#include "unit/scratch.h"
#include "unit/seam.h"
#include "unit/search_paths.h"

bool operator==(const ScanChange& one, const ScanChange& other) {
  return one.offset == other.offset && one.before == other.before && one.after == other.after;
}

void PrintTo(const ScanChange& change, std::ostream* out) {
  *out << "{" << change.offset << ": " << int{change.before} << " -> " << int{change.after} << "}";
}

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// A file in memory holding `content`; the caller closes it.
int memory_file(const Bytes& content) {
  const int fd = memfd_create("scan_test", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_TRUE(write_all(fd, content));
  return fd;
}

Bytes file_bytes(int fd) {
  struct stat info {};
  EXPECT_EQ(fstat(fd, &info), 0);
  Bytes content(static_cast<size_t>(info.st_size));
  EXPECT_EQ(pread_full(fd, content, 0), info.st_size);
  return content;
}

bool is_open(int fd) {
  return fcntl(fd, F_GETFD) != -1;
}

// Window sizes that put block boundaries everywhere, up to the programs' own.
std::vector<size_t> window_sizes(size_t length) {
  return {length + 1, length + 2, length + 5, 3 * length + 1, 4096, size_t{1} << 20};
}

std::string printable(const Bytes& bytes) {
  std::string text;
  for (const uint8_t byte : bytes) {
    if (byte >= 0x20 && byte < 0x7F) {
      text += static_cast<char>(byte);
    } else {
      text += "\\x" + std::to_string(byte);
    }
  }
  return text;
}

Bytes repeated(std::string_view unit, size_t times) {
  Bytes out;
  for (size_t index = 0; index < times; ++index)
    out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

// `size` bytes drawn from `letters` by a seeded generator.
Bytes random_letters(size_t size, std::string_view letters, uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<size_t> pick(0, letters.size() - 1);
  Bytes out(size);
  for (uint8_t& byte : out)
    byte = static_cast<uint8_t>(letters[pick(random)]);
  return out;
}

// A running digest of a list of changes, for lists too long to keep.
struct ChangeDigest {
  uint64_t hash = 14695981039346656037ULL;
  int64_t count = 0;
  void operator()(const ScanChange& change) {
    const uint64_t parts[] = {static_cast<uint64_t>(change.offset), change.before, change.after};
    for (const uint64_t part : parts)
      hash = (hash ^ part) * 1099511628211ULL;
    ++count;
  }
  bool operator==(const ChangeDigest&) const = default;
};

// What a scan handed its sink. Each batch is checked as it comes: never
// empty, in order after the batch before, and not yet in the file (the file
// still holds `before` at the batch's first and last change).
struct Recorder {
  int fd = -1;  // the test's own descriptor on the scanned file
  bool keep = true;
  int refuse_after = -1;  // batches taken before `take` answers false, or -1
  std::vector<ScanChange> changes;
  ChangeDigest digest;
  int batches = 0;
  size_t largest = 0;
  int64_t last_offset = -1;
  std::vector<std::string> faults;
  // With a late sink: the batch taken and not yet made durable, and the
  // batch whose `durable` answers false (-1: none).
  bool late = false;
  std::vector<ScanChange> awaiting;
  bool outstanding = false;
  int refuse_durable = -1;
};

uint8_t byte_at(int fd, int64_t position) {
  std::array<uint8_t, 1> byte{};
  EXPECT_EQ(pread_full(fd, byte, position), 1);
  return byte[0];
}

bool record_batch(void* context, std::span<const ScanChange> batch) {
  auto& recorder = *static_cast<Recorder*>(context);
  if (recorder.batches == recorder.refuse_after) return false;
  if (recorder.late) {
    if (recorder.outstanding)
      recorder.faults.push_back("a batch taken before the last was durable");
    recorder.outstanding = true;
    recorder.awaiting.assign(batch.begin(), batch.end());
  }
  ++recorder.batches;
  recorder.largest = std::max(recorder.largest, batch.size());
  if (batch.empty()) recorder.faults.push_back("an empty batch");
  for (const ScanChange& change : batch) {
    if (change.offset <= recorder.last_offset) recorder.faults.push_back("a change out of order");
    recorder.last_offset = change.offset;
    recorder.digest(change);
    if (recorder.keep) recorder.changes.push_back(change);
  }
  if (!batch.empty() && recorder.fd >= 0) {
    for (const ScanChange& change : {batch.front(), batch.back()}) {
      if (byte_at(recorder.fd, change.offset) != change.before) {
        recorder.faults.push_back("a change in the file before its batch, at " +
                                  std::to_string(change.offset));
      }
    }
  }
  return true;
}

// The late sink's word that the batch taken last is durable: not one of its
// bytes may be in the file yet, however many windows the scan has read since.
bool batch_durable(void* context) {
  auto& recorder = *static_cast<Recorder*>(context);
  if (!recorder.outstanding) recorder.faults.push_back("durable without a batch taken");
  recorder.outstanding = false;
  struct stat info {};
  if (recorder.fd >= 0) {
    EXPECT_EQ(fstat(recorder.fd, &info), 0);
  }
  for (const ScanChange& change : recorder.awaiting) {
    // A file that shrank away from a change does not hold it.
    if (change.offset < info.st_size && byte_at(recorder.fd, change.offset) != change.before) {
      recorder.faults.push_back("a change in the file before its batch was durable, at " +
                                std::to_string(change.offset));
      break;
    }
  }
  if (recorder.batches - 1 != recorder.refuse_durable) return true;
  // Refused: none of the batch may reach the file.
  if (recorder.keep) recorder.changes.resize(recorder.changes.size() - recorder.awaiting.size());
  return false;
}

// The ways a scan can be run: with or without a sink, live or dry; a late
// sink makes each batch durable only when the scan asks, and the scan reads
// on in between.
struct Mode {
  const char* name;
  bool sink;
  bool dry_run;
  bool late = false;
};
constexpr std::array<Mode, 5> modes = {{
    {"live", false, false},
    {"live with a sink", true, false},
    {"dry run", false, true},
    {"dry run with a sink", true, true},
    {"live with a late sink", true, false, true},
}};

ScanControl control_for(const Mode& mode, Recorder& recorder) {
  ScanControl control;
  control.dry_run = mode.dry_run;
  recorder.late = mode.late;
  if (mode.sink) control.sink = {record_batch, &recorder, mode.late ? batch_durable : nullptr};
  return control;
}

struct ScanRun {
  ScanOutcome outcome;
  Bytes after;
};

// Scans a file holding `content` with a window of `window_size` bytes and
// gives the outcome and the file's bytes afterwards. Checks that the scan
// closed its descriptor. A recorder learns the test's descriptor on the file.
ScanRun scan_bytes(const Bytes& content, const Pattern& pattern, int64_t offset, uint8_t code,
                   size_t window_size, const ScanControl& control = {},
                   Recorder* recorder = nullptr) {
  const int fd = memory_file(content);
  const int handed = dup(fd);
  if (recorder != nullptr) recorder->fd = fd;
  // One buffer for every scan: what an earlier scan left in it must not matter.
  static Bytes buffer;
  if (buffer.size() < window_size) buffer.resize(window_size);
  const std::span window = std::span(buffer).first(window_size);
  ScanRun run;
  run.outcome = patch_scan(handed, pattern, window, offset, code, control);
  EXPECT_FALSE(is_open(handed)) << "the scan must close the file";
  run.after = file_bytes(fd);
  close(fd);
  return run;
}

ScanRun scan_bytes(const Bytes& content, const Bytes& pattern, int64_t offset, uint8_t code,
                   size_t window_size, const ScanControl& control = {},
                   Recorder* recorder = nullptr) {
  return scan_bytes(content, literal_pattern(pattern), offset, code, window_size, control,
                    recorder);
}

// The reference's bytes, count and changes for one scan.
struct Expected {
  Bytes after;
  int64_t count = 0;
  std::vector<ScanChange> changes;
};

Expected expect(const Bytes& file, const Pattern& pattern, int64_t offset, uint8_t code) {
  Expected expected{file, 0, {}};
  expected.count = reference_scan_masked(
      expected.after, pattern.bytes, pattern.mask, offset, code, -1,
      [&expected](const ScanChange& change) { expected.changes.push_back(change); });
  return expected;
}

Expected expect(const Bytes& file, const Bytes& pattern, int64_t offset, uint8_t code) {
  return expect(file, literal_pattern(pattern), offset, code);
}

// Scans `file` in `mode` and checks the outcome against `expected`: a live
// run leaves the reference's bytes, a dry run the file as it was; the count
// and any sink's changes are the reference's.
void check_mode(const Mode& mode, const Bytes& file, const Pattern& pattern, int64_t offset,
                uint8_t code, size_t window, const Expected& expected) {
  SCOPED_TRACE(mode.name);
  Recorder recorder;
  const ScanRun run =
      scan_bytes(file, pattern, offset, code, window, control_for(mode, recorder), &recorder);
  ASSERT_EQ(run.outcome.end, ScanEnd::scan_eof);
  ASSERT_EQ(run.outcome.count, expected.count);
  ASSERT_EQ(printable(run.after), printable(mode.dry_run ? file : expected.after));
  if (mode.sink) {
    ASSERT_EQ(recorder.changes, expected.changes);
    ASSERT_EQ(recorder.faults, std::vector<std::string>{});
    ASSERT_FALSE(recorder.outstanding) << "a batch never made durable";
    ASSERT_LE(recorder.largest, size_t{65536}) << "a batch of more changes than a record holds";
  }
}

void check_mode(const Mode& mode, const Bytes& file, const Bytes& pattern, int64_t offset,
                uint8_t code, size_t window, const Expected& expected) {
  check_mode(mode, file, literal_pattern(pattern), offset, code, window, expected);
}

struct Example {
  const char* name;
  Bytes file;
  Bytes pattern;
  int64_t offset;
  uint8_t code;
  Bytes expected;
  int64_t count;
};

TEST(PatchScan, ExamplesWithEveryWindowSize) {
  const std::vector<Example> examples = {
      {"overlapping matches", bytes_of("AAAA"), bytes_of("AA"), 0, 'B', bytes_of("BBBA"), 3},
      {"replacement creates a match", bytes_of("ABB"), bytes_of("AB"), 1, 'A', bytes_of("AAA"), 2},
      {"replacement destroys a match", bytes_of("ABABA"), bytes_of("ABA"), 2, 'X',
       bytes_of("ABXBA"), 1},
      {"offset beyond the pattern", bytes_of("ABC"), bytes_of("AB"), 2, 'X', bytes_of("ABX"), 1},
      {"empty file", {}, bytes_of("AB"), 0, 'X', {}, 0},
      {"shorter than the pattern", bytes_of("A"), bytes_of("AB"), 0, 'X', bytes_of("A"), 0},
      {"exactly the pattern", bytes_of("ABC"), bytes_of("ABC"), 1, 'Z', bytes_of("AZC"), 1},
      {"bytes FFh",
       {0xFF, 0xFF, 'A', 0xFF, 0xFF},
       {0xFF, 0xFF},
       1,
       'B',
       {0xFF, 'B', 'A', 0xFF, 'B'},
       2},
      {"patch position past the end", bytes_of("xAB"), bytes_of("AB"), 5, 'X', bytes_of("xAB"), 0},
      {"self-feeding pattern keeps the size", bytes_of("Axxxx"), bytes_of("A"), 1, 'A',
       bytes_of("AAAAA"), 4},
      {"100000 matches", repeated("AB", 100000), bytes_of("AB"), 1, 'C', repeated("AC", 100000),
       100000},
      {"the largest offset", bytes_of("ABAB"), bytes_of("AB"), INT64_MAX, 'X', bytes_of("ABAB"), 0},
      {"an offset just below the largest", bytes_of("ABAB"), bytes_of("A"), INT64_MAX - 2, 'X',
       bytes_of("ABAB"), 0},
  };
  for (const Example& example : examples) {
    const Expected expected = expect(example.file, example.pattern, example.offset, example.code);
    ASSERT_EQ(expected.count, example.count) << example.name;
    ASSERT_EQ(expected.after, example.expected) << example.name;
    for (const size_t window : window_sizes(example.pattern.size())) {
      SCOPED_TRACE(std::string(example.name) + ", window " + std::to_string(window));
      // The live run on every window; the other modes and search paths where
      // the blocks stay under 10,000 (the random files cover them on tiny
      // windows).
      const bool few_blocks = example.file.size() / window < 10000;
      for (const Mode& mode : modes) {
        if (&mode == &modes[0] || few_blocks) {
          check_mode(mode, example.file, example.pattern, example.offset, example.code, window,
                     expected);
        }
      }
      // The window filled in steps of a few bytes, each searched on its own.
      for (const size_t step : {size_t{1}, size_t{3}}) {
        if (!few_blocks || example.file.size() / step >= 10000) continue;
        SCOPED_TRACE("steps of " + std::to_string(step));
        const SeamSet stepped(scan_testing_step, step);
        for (const Mode& mode : modes) {
          check_mode(mode, example.file, example.pattern, example.offset, example.code, window,
                     expected);
        }
      }
      const std::vector<ScanPath> paths = supported_paths();
      for (size_t other = 1; few_blocks && other < paths.size(); ++other) {
        const ScanPath path = paths[other];
        SCOPED_TRACE(scan_path_name(path));
        const PathUsed used(path);
        check_mode(modes[0], example.file, example.pattern, example.offset, example.code, window,
                   expected);
      }
    }
  }
}

TEST(PatchScan, EmptyPatternWritesNothing) {
  const ScanRun run = scan_bytes(bytes_of("ABC"), Bytes{}, 0, 'X', 16);
  EXPECT_EQ(run.outcome.end, ScanEnd::scan_eof);
  EXPECT_EQ(run.outcome.count, 0);
  EXPECT_EQ(run.after, bytes_of("ABC"));
}

// A negative offset writes nothing and counts nothing, however many matches
// there are, in every mode.
TEST(PatchScan, NegativeOffsetWritesNothing) {
  const Bytes file = repeated("xAB", 40);
  for (const int64_t offset : {int64_t{-1}, int64_t{-3}, int64_t{INT64_MIN}}) {
    for (const Mode& mode : modes) {
      SCOPED_TRACE(std::to_string(offset) + ", " + mode.name);
      Recorder recorder;
      const ScanRun run =
          scan_bytes(file, bytes_of("AB"), offset, 'C', 16, control_for(mode, recorder), &recorder);
      EXPECT_EQ(run.outcome.end, ScanEnd::scan_eof);
      EXPECT_EQ(run.outcome.count, 0);
      EXPECT_EQ(printable(run.after), printable(file));
      EXPECT_EQ(recorder.batches, 0);
    }
  }
}

// Random small files over a two- or three-letter alphabet, so that matches
// overlap and replacements create and destroy later ones, against the
// reference, byte for byte, count for count and change for change, live and
// dry, with and without a sink; and live on every other search path.
TEST(PatchScan, AgreesWithTheReferenceOnRandomFiles) {
  std::mt19937 random(20240611);
  auto below = [&random](size_t bound) {
    return std::uniform_int_distribution<size_t>(0, bound - 1)(random);
  };
  constexpr std::array<uint8_t, 3> letters = {'A', 'B', 0xFF};
  constexpr std::array<uint8_t, 2> other_codes = {'Z', 0x00};
  for (int trial = 0; trial < 4000; ++trial) {
    const size_t alphabet = 2 + below(2);
    const bool long_file = below(8) == 0;
    // Some files are long runs of one letter, searched mostly for one letter
    // repeated: runs of matches longer than a vector.
    const bool runs_of_one = below(4) == 0;
    const size_t size = long_file ? 500 + below(2500) : below(runs_of_one ? 400 : 120);
    Bytes file(size);
    for (size_t at = 0; at < size;) {
      const size_t run = runs_of_one ? 1 + below(120) : 1;
      std::fill_n(file.begin() + static_cast<long>(at), std::min(run, size - at),
                  letters[below(alphabet)]);
      at += run;
    }

    const size_t length = 1 + below(20);
    Bytes pattern(length);
    if (runs_of_one && below(3) != 0) {
      pattern.assign(length, letters[below(alphabet)]);
    } else if (size >= length && below(2) == 0) {
      const size_t from = below(size - length + 1);
      pattern.assign(file.begin() + static_cast<long>(from),
                     file.begin() + static_cast<long>(from + length));
    } else {
      for (uint8_t& byte : pattern)
        byte = letters[below(alphabet)];
    }
    // Mostly near offsets; on long files some far past any small window.
    const int64_t offset = long_file && below(3) == 0
                               ? static_cast<int64_t>(100 + below(2000))
                               : static_cast<int64_t>(below(runs_of_one ? 80 : 31));
    const uint8_t code = below(4) == 0 ? other_codes[below(2)] : letters[below(alphabet)];
    const size_t window = below(10) == 0 || (runs_of_one && below(2) == 0)
                              ? size_t{1} << 20
                              : length + 1 + below(3 * length + 4);
    // Most windows are filled in steps of a few bytes, so that one window
    // takes several steps (and writes back once).
    const size_t step = below(3) == 0 ? 0 : 1 + below(std::min(window, size_t{64}));
    const SeamSet stepped(scan_testing_step, step);

    const Expected expected = expect(file, pattern, offset, code);
    SCOPED_TRACE("trial " + std::to_string(trial) + ": file " + printable(file) + ", pattern " +
                 printable(pattern) + ", offset " + std::to_string(offset) + ", code " +
                 std::to_string(code) + ", window " + std::to_string(window) + ", step " +
                 std::to_string(step));
    // Every mode on every search path: the dry run and the sinks search
    // with the same kernels as the live run.
    for (const ScanPath path : supported_paths()) {
      SCOPED_TRACE(scan_path_name(path));
      const PathUsed used(path);
      for (const Mode& mode : modes)
        check_mode(mode, file, pattern, offset, code, window, expected);
    }
  }
}

// Random patterns with masks (bytes that must match exactly, bytes that match
// anything, and half bytes) over small alphabets whose letters share nibbles,
// against the reference, in every mode on every search path. Some patterns fix
// no byte wholly, so that candidates are found by half bytes.
TEST(PatchScan, MaskedPatternsAgreeWithTheReference) {
  std::mt19937 random(20261222);
  auto below = [&random](size_t bound) {
    return std::uniform_int_distribution<size_t>(0, bound - 1)(random);
  };
  // 'A' 0x41 and 'Q' 0x51 share a low nibble, 'A' and 'B' a high one.
  constexpr std::array<uint8_t, 4> letters = {'A', 'B', 'Q', 0xF1};
  constexpr std::array<uint8_t, 4> masks = {0xFF, 0x00, 0xF0, 0x0F};
  const std::vector<ScanPath> paths = supported_paths();
  int matched = 0;
  for (int trial = 0; trial < 1500; ++trial) {
    const size_t alphabet = 2 + below(3);
    const bool long_file = below(8) == 0;
    Bytes file(long_file ? 300 + below(1500) : below(120));
    for (uint8_t& byte : file)
      byte = letters[below(alphabet)];
    const size_t length = 1 + below(12);
    Pattern pattern;
    // Every byte fixed, no byte fixed wholly, or any mix.
    const size_t style = below(3);
    for (size_t index = 0; index < length; ++index) {
      uint8_t mask = masks[below(masks.size())];
      if (style == 0) mask = below(4) == 0 ? 0x00 : 0xFF;
      if (style == 1 && mask == 0xFF) mask = 0xF0;
      pattern.mask.push_back(mask);
      // The bits the mask leaves free hold anything.
      const auto noise = static_cast<uint8_t>(below(256) & ~mask);
      pattern.bytes.push_back(letters[below(alphabet)] ^ noise);
    }
    if (!pattern_well_formed(pattern)) pattern.mask[below(length)] = style == 1 ? 0x0F : 0xFF;
    const int64_t offset = long_file && below(3) == 0 ? static_cast<int64_t>(100 + below(1000))
                                                      : static_cast<int64_t>(below(20));
    const uint8_t code = below(4) == 0 ? uint8_t{'Z'} : letters[below(alphabet)];
    const size_t window = below(6) == 0 ? size_t{1} << 20 : length + 1 + below(3 * length + 4);
    const SeamSet stepped(scan_testing_step,
                          below(3) == 0 ? 0 : 1 + below(std::min(window, size_t{64})));
    const Expected expected = expect(file, pattern, offset, code);
    matched += expected.count > 0 ? 1 : 0;
    SCOPED_TRACE("trial " + std::to_string(trial) + ": file " + printable(file) + ", pattern " +
                 printable(pattern.bytes) + ", mask " + printable(pattern.mask) + ", offset " +
                 std::to_string(offset) + ", code " + std::to_string(code) + ", window " +
                 std::to_string(window));
    const bool absent = !reference_found(file, pattern.bytes, pattern.mask);
    for (const ScanPath path : paths) {
      SCOPED_TRACE(scan_path_name(path));
      const PathUsed used(path);
      for (const Mode& mode : modes)
        check_mode(mode, file, pattern, offset, code, window, expected);
      EXPECT_EQ(pattern_absent(pattern, file), absent);
    }
  }
  EXPECT_GT(matched, 500) << "most trials should replace something";
}

// pattern_absent at the edges: a match at the very start or end, a pattern
// as long as the bytes or longer, none, and one not well formed; a ranking
// it keeps serves the next search, of other bytes, as well.
TEST(PatchScan, PatternAbsentAtTheEdges) {
  const Pattern literal{bytes_of("cold"), {0xFF, 0xFF, 0xFF, 0xFF}};
  const Pattern masked{bytes_of("c?ld"), {0xFF, 0x00, 0xFF, 0xFF}};
  const struct {
    const char* name;
    Pattern pattern;
    Bytes bytes;
    bool absent;
  } cases[] = {
      {"at the start", literal, bytes_of("coldxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"), false},
      {"at the end", literal, bytes_of("xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxcold"), false},
      {"cut at the end", literal, bytes_of("xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxcol"),
       true},
      {"the bytes whole", literal, bytes_of("cold"), false},
      {"longer than the bytes", literal, bytes_of("col"), true},
      {"masked, at the end", masked, bytes_of("xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxcQld"), false},
      {"masked, nowhere", masked, bytes_of("xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxcQlx"), true},
      {"empty", {}, bytes_of("cold"), true},
      {"not well formed", {bytes_of("cold"), {0xFF}}, bytes_of("xxxx"), false},
  };
  for (const ScanPath path : supported_paths()) {
    SCOPED_TRACE(scan_path_name(path));
    const PathUsed used(path);
    for (const auto& one : cases) {
      SCOPED_TRACE(one.name);
      EXPECT_EQ(pattern_absent(one.pattern, one.bytes), one.absent);
    }
  }
  ScanRanking ranking;
  EXPECT_FALSE(pattern_absent(literal, bytes_of("colcolcolcolcolcoldcolcol"), &ranking));
  EXPECT_TRUE(ranking.known);
  EXPECT_FALSE(pattern_absent(literal, bytes_of("dddddddddddddddddddddcold"), &ranking));
  EXPECT_TRUE(pattern_absent(literal, bytes_of("dddddddddddddddddddddcolx"), &ranking));
}

// A mask of another length than the bytes, or one that fixes no whole nibble,
// is a fault before anything is read or written.
TEST(PatchScan, MalformedPatternIsAFault) {
  const std::vector<Pattern> malformed = {
      {bytes_of("AB"), {0xFF}},
      {bytes_of("AB"), {0x00, 0x00}},
      {bytes_of("AB"), {0x3C, 0x7E}},
  };
  for (const Pattern& pattern : malformed) {
    SCOPED_TRACE(printable(pattern.mask));
    const ScanRun run = scan_bytes(bytes_of("ABAB"), pattern, 0, 'X', 16);
    EXPECT_EQ(run.outcome.end, ScanEnd::scan_fault);
    EXPECT_EQ(run.outcome.error, EINVAL);
    EXPECT_EQ(run.after, bytes_of("ABAB"));
  }
}

// Sets PATCH_SCAN_PATH for one test and makes the next scan choose its path
// from it, as a program's first scan does; afterwards the usual path again.
struct PathNamed {
  ScanPath saved = scan_path();
  explicit PathNamed(const char* name) {
    setenv("PATCH_SCAN_PATH", name, 1);
    scan_testing_choose_path_again();
  }
  ~PathNamed() {
    unsetenv("PATCH_SCAN_PATH");
    scan_use_path(saved);
  }
  PathNamed(const PathNamed&) = delete;
  PathNamed& operator=(const PathNamed&) = delete;
};

// PATCH_SCAN_PATH picks the search path a scan takes when the processor runs
// it; an unknown or unsupported name leaves the best one.
TEST(PatchScan, SearchPathNamedInTheEnvironmentIsTaken) {
  std::vector<ScanPath> paths;
  {
    const PathNamed none("");
    paths = supported_paths();
  }
  const ScanPath best = paths.front();
  struct Case {
    const char* name;
    ScanPath path;  // the path the name asks for
  };
  for (const Case test : {Case{"scalar", ScanPath::scalar}, Case{"sse2", ScanPath::sse2},
                          Case{"avx2", ScanPath::avx2}, Case{"neon", best}, Case{"AVX2", best}}) {
    SCOPED_TRACE(test.name);
    const PathNamed named(test.name);
    const ScanPath expected = scan_path_supported(test.path) ? test.path : best;
    scan_testing_trace = {};
    scan_testing_trace.path = expected == ScanPath::scalar ? ScanPath::avx2 : ScanPath::scalar;
    const ScanRun run = scan_bytes(bytes_of("xxABCxxABC"), bytes_of("ABC"), 0, 'Z', 64);
    EXPECT_EQ(run.outcome.count, 2);
    EXPECT_EQ(scan_path_name(scan_testing_trace.path), std::string(scan_path_name(expected)));
  }
}

// Candidates are found by the pattern's rarest bytes in the file's first
// step, among those it fixes wholly; half-fixed bytes only when it fixes none
// wholly, ranked by how many bytes of the file they match.
TEST(PatchScan, CandidatesComeFromTheRarestFixedBytes) {
  // 'e' 8,000 times, 'b' 900, 'q' 90, 'z' 9, 'Z' (0x5A) once, in some order.
  Bytes file;
  for (const auto& [letter, times] :
       {std::pair{'e', 8000}, std::pair{'b', 900}, std::pair{'q', 90}, std::pair{'z', 9}}) {
    file.insert(file.end(), static_cast<size_t>(times), static_cast<uint8_t>(letter));
  }
  file.push_back('Z');
  std::shuffle(file.begin(), file.end(), std::mt19937(5));
  struct Case {
    const char* name;
    Pattern pattern;
    std::array<size_t, 3> rare;
    bool masked;
  };
  const std::vector<Case> cases = {
      {"literal", literal_pattern(bytes_of("ebqze")), {3, 2, 1}, false},
      {"literal, fewer bytes than three", literal_pattern(bytes_of("ez")), {1, 0, 0}, false},
      // The rarest byte, 'Z', is only half fixed: the fixed ones come first.
      {"fixed before half fixed", {bytes_of("eZbq"), {0xFF, 0xF0, 0xFF, 0xFF}}, {3, 2, 0}, false},
      {"one fixed byte among holes",
       {bytes_of("e?b?"), {0x00, 0x00, 0xFF, 0x00}},
       {2, 2, 2},
       false},
      // High nibbles: 'e', 'b' 0x6_, 'q', 'z' 0x7_ (99 bytes), 'Z' 0x5_ (1).
      {"half fixed only", {bytes_of("eqZ"), {0xF0, 0xF0, 0xF0}}, {2, 1, 0}, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    scan_testing_trace = {};
    const ScanRun run = scan_bytes(file, test.pattern, 0, 'x', 1 << 20);
    EXPECT_EQ(run.outcome.end, ScanEnd::scan_eof);
    EXPECT_EQ(scan_testing_trace.rare, test.rare);
    EXPECT_EQ(scan_testing_trace.rare_masked, test.masked);
  }
}

// Bytes side by side in words match together: after the rarest byte, the
// next are those that match least often where the ones taken match, not the
// next rarest alone. Here 'q' (40 times) is always followed by 'u' (60
// times), and 'k' (300 times) stands anywhere; "quk" is found by 'q', 'k'
// and only then 'u'.
TEST(PatchScan, CandidatesComeFromBytesThatRarelyMatchTogether) {
  Bytes file;
  for (const auto& [unit, times] : {std::pair{"qu", 40}, std::pair{"u", 20}, std::pair{"k", 300},
                                    std::pair{"a", 600}, std::pair{"e", 4000}}) {
    for (int time = 0; time < times; ++time)
      file.insert(file.end(), unit, unit + std::strlen(unit));
  }
  // Shuffled as units: every 'q' keeps its 'u'.
  std::vector<Bytes> units;
  for (size_t at = 0; at < file.size(); ++at) {
    const bool pair = file[at] == 'q';
    units.emplace_back(file.begin() + static_cast<long>(at),
                       file.begin() + static_cast<long>(at + (pair ? 2 : 1)));
    at += pair ? 1 : 0;
  }
  std::shuffle(units.begin(), units.end(), std::mt19937(7));
  file.clear();
  for (const Bytes& unit : units)
    file.insert(file.end(), unit.begin(), unit.end());
  scan_testing_trace = {};
  const ScanRun run = scan_bytes(file, bytes_of("quk"), 0, 'x', 1 << 20);
  EXPECT_EQ(run.outcome.end, ScanEnd::scan_eof);
  EXPECT_EQ(scan_testing_trace.rare, (std::array<size_t, 3>{0, 2, 1}));
}

// The longest pattern the programs build (a 65,536-character fragment with
// fillers), twice in a row, with the window the programs take for it:
// patched at its first byte, its last and far past it.
TEST(PatchScan, LongestPatternWithTheProgramsWindow) {
  constexpr size_t length = 131071;
  Bytes pattern(length);
  uint32_t state = 1;
  for (uint8_t& byte : pattern) {
    state = state * 1103515245 + 12345;
    byte = static_cast<uint8_t>('A' + (state >> 16) % 3);
  }
  Bytes file(1000, 'x');
  file.insert(file.end(), pattern.begin(), pattern.end());
  file.insert(file.end(), pattern.begin(), pattern.end());
  file.resize(file.size() + 400000, 'y');
  for (const int64_t offset : {int64_t{0}, int64_t{length - 1}, int64_t{300000}}) {
    SCOPED_TRACE("offset " + std::to_string(offset));
    const Expected expected = expect(file, pattern, offset, 'Z');
    ASSERT_EQ(expected.count, 2);
    for (const Mode& mode : modes)
      check_mode(mode, file, pattern, offset, 'Z', patch_window_size(length, mode.sink), expected);
  }
}

// A temporary folder for the tests that need a real file system.
TEST(PatchScan, PatchesPastFourGibibytesInASparseFile) {
  const Scratch dir;
  const std::string name = dir.at("sparse");
  const int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  constexpr int64_t four_gib = int64_t{1} << 32;
  constexpr int64_t size = four_gib + 4096;
  ASSERT_EQ(ftruncate(fd, size), 0);
  const Bytes pattern = bytes_of("PATCH");
  // One match across the 2^32 boundary, one after it.
  constexpr std::array<int64_t, 2> places = {four_gib - 2, four_gib + 1000};
  for (const int64_t place : places)
    ASSERT_TRUE(pwrite_all(fd, pattern, place));

  std::vector<uint8_t> window(size_t{1} << 20);
  const ScanOutcome outcome = patch_scan(dup(fd), literal_pattern(pattern), window, 3, 'X');
  EXPECT_EQ(outcome.end, ScanEnd::scan_eof);
  EXPECT_EQ(outcome.count, 2);
  for (const int64_t place : places) {
    std::array<uint8_t, 5> seen{};
    ASSERT_EQ(pread_full(fd, seen, place), 5);
    EXPECT_EQ(std::string(seen.begin(), seen.end()), "PATXH") << "at " << place;
  }
  struct stat info {};
  ASSERT_EQ(fstat(fd, &info), 0);
  EXPECT_EQ(info.st_size, size);
  close(fd);
}

TEST(PatchScan, FifoIsAFault) {
  const Scratch dir;
  const std::string name = dir.at("fifo");
  ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
  // Read-write so that the open does not wait for a writer.
  const int fd = open(name.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::array<uint8_t, 16> window{};
  const ScanOutcome outcome = patch_scan(fd, literal_pattern(bytes_of("AB")), window, 0, 'X');
  EXPECT_EQ(outcome.end, ScanEnd::scan_fault);
  EXPECT_EQ(outcome.error, ESPIPE);
  EXPECT_FALSE(is_open(fd));
}

TEST(PatchScan, WindowShorterThanThePatternIsAFault) {
  const ScanRun run = scan_bytes(bytes_of("ABCABC"), bytes_of("ABC"), 0, 'X', 2);
  EXPECT_EQ(run.outcome.end, ScanEnd::scan_fault);
  EXPECT_EQ(run.outcome.error, EINVAL);
  EXPECT_EQ(run.after, bytes_of("ABCABC"));
}

// A descriptor open for reading only: every write fails with EBADF, and a
// dry run, which writes nothing, counts what the live run would.
TEST(PatchScan, ReadOnlyFileFaultsOnlyWhenItMustWrite) {
  struct Case {
    const char* name;
    const char* content;
    size_t window;
    int64_t offset;
    ScanEnd end;
    int64_t dry_count;
  };
  const std::vector<Case> cases = {
      {"a match", "xxABxx", 16, 0, ScanEnd::scan_fault, 1},
      {"a match with its patch past the block", "ABxxxxxxxxxxxxxxxxxx", 3, 12, ScanEnd::scan_fault,
       1},
      {"no match", "xxxxxx", 16, 0, ScanEnd::scan_eof, 0},
      {"a match patched past the end", "xxxxAB", 16, 4, ScanEnd::scan_eof, 0},
  };
  const Scratch dir;
  const std::string name = dir.at("readonly");
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const int writer = open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(writer, 0);
    ASSERT_TRUE(write_all(writer, bytes_of(test.content)));
    const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> window(test.window);
    const ScanOutcome outcome =
        patch_scan(fd, literal_pattern(bytes_of("AB")), window, test.offset, 'X');
    EXPECT_EQ(outcome.end, test.end);
    EXPECT_EQ(outcome.error, test.end == ScanEnd::scan_fault ? EBADF : 0);
    EXPECT_EQ(outcome.fault_at, ScanFaultAt::file);
    EXPECT_FALSE(is_open(fd));
    EXPECT_EQ(file_bytes(writer), bytes_of(test.content));

    ScanControl dry;
    dry.dry_run = true;
    const ScanOutcome dry_outcome =
        patch_scan(open(name.c_str(), O_RDONLY | O_CLOEXEC), literal_pattern(bytes_of("AB")),
                   window, test.offset, 'X', dry);
    EXPECT_EQ(dry_outcome.end, ScanEnd::scan_eof);
    EXPECT_EQ(dry_outcome.count, test.dry_count);
    close(writer);
  }
}

std::vector<int64_t> progress_seen;
void record_progress(void*, int64_t position, int64_t size) {
  progress_seen.push_back(position);
  progress_seen.push_back(size);
}

TEST(PatchScan, ReportsProgressBetweenBlocks) {
  progress_seen.clear();
  const Bytes file = repeated("xAB", 50);
  ScanControl control;
  control.progress = record_progress;
  const ScanRun run = scan_bytes(file, bytes_of("AB"), 1, 'C', 16, control);
  EXPECT_EQ(run.outcome.count, 50);
  ASSERT_GE(progress_seen.size(), 4U);
  for (size_t index = 0; index < progress_seen.size(); index += 2) {
    EXPECT_EQ(progress_seen[index + 1], 150);
    EXPECT_GT(progress_seen[index], index == 0 ? 0 : progress_seen[index - 2]);
    EXPECT_LT(progress_seen[index], 150);
  }
}

// A stop request already made: the scan ends at its first check (after the
// first step of a window read in steps), and the file holds the counted
// replacements and nothing else; a sink has had every one of them. The
// outcome names the signal that asked, whichever it was.
TEST(PatchScan, StopRequestEndsAtTheFirstCheck) {
  struct Case {
    const char* name;
    int64_t offset;
    size_t window;
    size_t step;
    int64_t most;         // the replacements that the first check may follow
    int signal = SIGINT;  // the signal that asks to stop
  };
  const std::vector<Case> cases = {
      {"patch in the block", 1, 32, 0, 99},
      {"patch past the block", 40, 32, 0, 99, SIGTERM},
      {"patch in the window, inside a window of steps", 1, 64, 8, 3, SIGHUP},
      {"patch past the window, inside a window of steps", 40, 16, 4, 2},
  };
  const Bytes file = repeated("xAB", 100);
  const Bytes pattern = bytes_of("AB");
  for (const Case& test : cases) {
    const SeamSet stepped(scan_testing_step, test.step);
    for (const Mode& mode : {modes[0], modes[1], modes[4]}) {
      SCOPED_TRACE(std::string(test.name) + ", " + mode.name);
      volatile std::sig_atomic_t stop = test.signal;
      Recorder recorder;
      ScanControl control = control_for(mode, recorder);
      control.stop = &stop;
      const ScanRun run =
          scan_bytes(file, pattern, test.offset, 'C', test.window, control, &recorder);
      EXPECT_EQ(run.outcome.end, ScanEnd::scan_stopped);
      EXPECT_EQ(run.outcome.stop_signal, test.signal);
      EXPECT_GT(run.outcome.count, 0);
      EXPECT_LE(run.outcome.count, test.most);
      Expected expected;
      expected.after = file;
      EXPECT_EQ(reference_scan(
                    expected.after, pattern, test.offset, 'C', run.outcome.count,
                    [&expected](const ScanChange& change) { expected.changes.push_back(change); }),
                run.outcome.count);
      EXPECT_EQ(printable(run.after), printable(expected.after));
      if (mode.sink) {
        EXPECT_EQ(recorder.changes, expected.changes);
        EXPECT_EQ(recorder.faults, std::vector<std::string>{});
        EXPECT_FALSE(recorder.outstanding) << "a batch never made durable";
      }
    }
  }
}

// Truncates the file once, at the `call`-th time the scan reaches `point`.
struct TruncatePlan {
  ScanHookPoint point = ScanHookPoint::before_read;
  int call = 0;
  off_t size = 0;
  int seen = 0;
};
TruncatePlan truncate_plan;

// A live scan takes bytes from the file by a mapping where it can: that is
// a read too.
void truncate_hook(int fd, ScanHookPoint point) {
  if (point == ScanHookPoint::mapped) point = ScanHookPoint::before_read;
  if (point != truncate_plan.point || ++truncate_plan.seen != truncate_plan.call) return;
  EXPECT_EQ(ftruncate(fd, truncate_plan.size), 0);
}

// The file shrinks during the scan: before a write-back (the window still
// holds bytes past the new end) or before a read (the read falls short). The
// scan never writes at or past the new end, counts only what it wrote, and
// gives what the reference gives on the file's first `size` bytes. (Each
// fixture's offset reaches past the pattern, or is 0, so that positions the
// scan has already compared in the stale bytes patch nothing inside the new
// end.)
TEST(PatchScan, FileThatShrinksDuringTheScanNeverGrowsBack) {
  struct Case {
    const char* name;
    Bytes file;
    int64_t offset;
    size_t window;
    ScanHookPoint point;
    int call;
    off_t size;
    size_t step = 0;
    Bytes pattern = bytes_of("AB");
  };
  const Bytes matches = repeated("xAB", 100);
  Bytes matches_then_none = repeated("xAB", 20);
  matches_then_none.resize(300, 'x');
  const std::vector<Case> cases = {
      {"before the first write-back", matches, 1, 64, ScanHookPoint::before_write_back, 1, 40},
      {"before the third write-back", matches, 1, 64, ScanHookPoint::before_write_back, 3, 150},
      {"past the window, before the second write-back", matches, 40, 16,
       ScanHookPoint::before_write_back, 2, 100},
      {"past the window, below every patch of the block", matches, 40, 16,
       ScanHookPoint::before_write_back, 1, 20},
      {"before the second read", matches, 1, 64, ScanHookPoint::before_read, 2, 100},
      {"before a read, with nothing to write after it", matches_then_none, 10, 64,
       ScanHookPoint::before_read, 3, 150},
      {"past the window, before the third read", matches, 40, 16, ScanHookPoint::before_read, 3,
       100},
      {"a window of steps, before its fifth read", matches, 1, 64, ScanHookPoint::before_read, 5,
       100, 8},
      {"windows of steps, before the second write-back", matches, 1, 64,
       ScanHookPoint::before_write_back, 2, 110, 8},
      {"past a window of steps, before its third read", matches, 40, 16, ScanHookPoint::before_read,
       3, 100, 4},
      // Every position matches: the new end cuts a run of replacements.
      {"inside a run, before the first write-back", Bytes(200, 'A'), 0, 64,
       ScanHookPoint::before_write_back, 1, 40, 0, bytes_of("A")},
      {"inside a run past the window, before the first write-back", Bytes(200, 'A'), 40, 16,
       ScanHookPoint::before_write_back, 1, 50, 0, bytes_of("A")},
      // 16,384 runs fill the record early, inside the window: the positions
      // after it are compared within the new end only, so the match that the
      // window's stale bytes make across it patches nothing.
      {"a record full before its window, a match across the new end", repeated("xAB", 20000), 0,
       65536, ScanHookPoint::before_write_back, 1, 3 * 16500 + 2},
  };
  const SeamSet hook(scan_testing_hook, truncate_hook);
  for (const Case& test : cases) {
    const Bytes& file = test.file;
    const Bytes prefix(file.begin(), file.begin() + test.size);
    const Bytes& pattern = test.pattern;
    const Expected expected = expect(prefix, pattern, test.offset, 'C');
    const SeamSet stepped(scan_testing_step, test.step);
    for (const Mode& mode : modes) {
      SCOPED_TRACE(std::string(test.name) + ", " + mode.name);
      truncate_plan = {test.point, test.call, test.size, 0};
      Recorder recorder;
      const ScanRun run = scan_bytes(file, pattern, test.offset, 'C', test.window,
                                     control_for(mode, recorder), &recorder);
      EXPECT_GE(truncate_plan.seen, test.call) << "the hook was never reached";
      EXPECT_EQ(run.outcome.end, ScanEnd::scan_eof);
      EXPECT_EQ(run.outcome.count, expected.count);
      EXPECT_EQ(printable(run.after), printable(mode.dry_run ? prefix : expected.after));
      if (mode.sink) {
        EXPECT_EQ(recorder.changes, expected.changes);
      }
    }
  }
}

// Appends `bytes` to the file once, at the `call`-th time the scan reaches
// `point` (a mapped piece searched counts as a read, as for truncate_hook).
struct GrowPlan {
  ScanHookPoint point = ScanHookPoint::before_read;
  int call = 0;
  Bytes bytes;
  int seen = 0;
};
GrowPlan grow_plan;

void grow_hook(int fd, ScanHookPoint point) {
  if (point == ScanHookPoint::mapped) point = ScanHookPoint::before_read;
  if (point != grow_plan.point || ++grow_plan.seen != grow_plan.call) return;
  struct stat info {};
  EXPECT_EQ(fstat(fd, &info), 0);
  EXPECT_TRUE(pwrite_all(fd, grow_plan.bytes, info.st_size));
}

// The file grows during the scan, or grew after the caller took its size:
// the scan keeps to the size it began with. The bytes added, full of
// matches, are neither searched nor written, and what comes before them is
// what the reference gives on the file as it was, in every mode (a live one
// maps its pieces with the size taken anew).
TEST(PatchScan, FileThatGrowsIsScannedToTheSizeItHadAtTheStart) {
  struct Case {
    const char* name;
    int64_t offset;
    size_t window;
    ScanHookPoint point;
    int call;  // 0: the caller's size is taken before the bytes are added
    size_t step = 0;
  };
  const std::vector<Case> cases = {
      {"after the caller took its size", 1, 64, ScanHookPoint::before_read, 0},
      {"before the first read", 1, 64, ScanHookPoint::before_read, 1},
      {"before the first write-back", 1, 64, ScanHookPoint::before_write_back, 1},
      {"before the third write-back", 1, 64, ScanHookPoint::before_write_back, 3},
      {"past the window, before the second write-back", 40, 16, ScanHookPoint::before_write_back,
       2},
      {"a window of steps, before its fifth read", 1, 64, ScanHookPoint::before_read, 5, 8},
  };
  const Bytes file = repeated("xAB", 100);
  const Bytes added = repeated("xAB", 60);
  const Bytes pattern = bytes_of("AB");
  const SeamSet hook(scan_testing_hook, grow_hook);
  for (const Case& test : cases) {
    const Expected expected = expect(file, pattern, test.offset, 'C');
    Bytes grown = expected.after;
    grown.insert(grown.end(), added.begin(), added.end());
    Bytes unpatched = file;
    unpatched.insert(unpatched.end(), added.begin(), added.end());
    const SeamSet stepped(scan_testing_step, test.step);
    for (const Mode& mode : modes) {
      SCOPED_TRACE(std::string(test.name) + ", " + mode.name);
      grow_plan = {test.point, test.call, added, 0};
      Recorder recorder;
      ScanControl control = control_for(mode, recorder);
      if (test.call == 0) control.size = static_cast<int64_t>(file.size());
      const ScanRun run = scan_bytes(test.call == 0 ? unpatched : file, pattern, test.offset, 'C',
                                     test.window, control, &recorder);
      EXPECT_GE(grow_plan.seen, test.call) << "the hook was never reached";
      EXPECT_EQ(run.outcome.end, ScanEnd::scan_eof);
      EXPECT_EQ(run.outcome.count, expected.count);
      EXPECT_EQ(printable(run.after), printable(mode.dry_run ? unpatched : grown));
      if (mode.sink) {
        EXPECT_EQ(recorder.changes, expected.changes);
      }
    }
  }
}

// A live scan passes what lies between matches through mapped pieces of the
// file: matches just before, across and just after the edges of its pieces,
// replacements that make later matches (and unmake them) there, and patch
// positions far past the window, on files of a few pages with pieces of one
// or two, in every mode against the reference.
TEST(PatchScan, MappedPiecesAgreeWithTheReference) {
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  struct Case {
    const char* name;
    int64_t offset;
    uint8_t code;
    size_t window;
    size_t piece;
  };
  const std::vector<Case> cases = {
      {"near, one page a piece", 1, 'Z', 64, page},
      {"near, two pages a piece", 2, 'Z', 64, 2 * page},
      {"the code makes later matches", 3, 'A', 64, page},
      {"the code unmakes the next match", 0, 'q', 64, page},
      {"far past the window", 300, 'Z', 64, page},
      {"a window of the scan's own size", 5, 'Z', 256 * 1024, page},
  };
  const Bytes pattern = bytes_of("ABA");
  Bytes file = random_letters(6 * page + 123, "xyzq", 11);
  // Matches at each edge of a page: ending just before it, across it at
  // every place, beginning on it; and two that overlap.
  for (size_t edge = page; edge < file.size(); edge += page) {
    for (const size_t start : {edge - 3, edge - 2, edge - 1, edge, edge + 40, edge + 42}) {
      if (start + pattern.size() <= file.size())
        std::copy(pattern.begin(), pattern.end(), file.begin() + static_cast<long>(start));
    }
  }
  for (const Case& test : cases) {
    const SeamSet pieces(scan_testing_map_piece, test.piece);
    const Expected expected = expect(file, pattern, test.offset, test.code);
    ASSERT_GE(expected.count, 12) << test.name;
    for (const ScanPath path : supported_paths()) {
      const PathUsed used(path);
      for (const Mode& mode : modes) {
        SCOPED_TRACE(std::string(test.name) + ", " + scan_path_name(path));
        check_mode(mode, file, pattern, test.offset, test.code, test.window, expected);
      }
    }
  }
}

// Counts the live scan's searches of mapped pieces, and cuts the file short
// under the `cut`-th one (0: never) to `size`.
struct MappedCut {
  int cut = 0;
  off_t size = 0;
  int seen = 0;
};
MappedCut mapped_cut;

void cut_under_mapping(int fd, ScanHookPoint point) {
  if (point != ScanHookPoint::mapped) return;
  if (++mapped_cut.seen == mapped_cut.cut) {
    EXPECT_EQ(ftruncate(fd, mapped_cut.size), 0);
  }
}

// Never called: a SIGBUS disposition of the test's own, to tell from the scan's.
void bus_of_the_test(int /*signal*/) {}

// The file is cut short under the mapped piece being searched: the bus error
// of touching its lost pages is caught, the scan reads on to the real end and
// gives what the reference gives on what is left; the bus error's disposition
// is as it was, and a piece is searched at all.
TEST(PatchScan, FileCutShortUnderAMappedPieceIsReadOnToItsEnd) {
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const Bytes pattern = bytes_of("ABA");
  Bytes file = random_letters(16 * page, "xyzq", 12);
  for (size_t at = 100; at + pattern.size() <= file.size(); at += 3 * page + 17)
    std::copy(pattern.begin(), pattern.end(), file.begin() + static_cast<long>(at));
  const SeamSet hook(scan_testing_hook, cut_under_mapping);
  const SeamSet pieces(scan_testing_map_piece, 8 * page);
  // A handler of the test's own, whatever an earlier scan or a sanitizer
  // left there; that one is given back at the end.
  struct sigaction saved {};
  struct sigaction before {};
  before.sa_handler = bus_of_the_test;
  sigemptyset(&before.sa_mask);
  ASSERT_EQ(sigaction(SIGBUS, &before, &saved), 0);
  struct SavedBack {
    const struct sigaction& saved;
    ~SavedBack() { sigaction(SIGBUS, &saved, nullptr); }
  } saved_back{saved};
  struct Case {
    const char* name;
    int cut;
    size_t size;
  };
  const std::vector<Case> cases = {
      // Searches from 62 on (after the first window) find the matches at
      // 100 and 12,405; the second passes pages 0 to 3.
      {"never cut", 0, file.size()},
      {"under the second search, at a page", 2, 2 * page},
      {"under the second search, inside a page", 2, 2 * page + 50},
      // The fifth search is the first in the second piece (from page 8 on).
      {"under the second piece", 5, 8 * page + 100},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    mapped_cut = {test.cut, static_cast<off_t>(test.size), 0};
    const Bytes prefix(file.begin(), file.begin() + static_cast<long>(test.size));
    const Expected expected = expect(prefix, pattern, 1, 'Z');
    const ScanRun run = scan_bytes(file, pattern, 1, 'Z', 64);
    EXPECT_GE(mapped_cut.seen, std::max(test.cut, 1)) << "no mapped piece was searched";
    EXPECT_EQ(run.outcome.end, ScanEnd::scan_eof);
    EXPECT_EQ(run.outcome.count, expected.count);
    EXPECT_EQ(printable(run.after), printable(expected.after));
    struct sigaction now {};
    ASSERT_EQ(sigaction(SIGBUS, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, before.sa_handler);
    EXPECT_EQ(now.sa_flags & SA_SIGINFO, before.sa_flags & SA_SIGINFO);
  }
}

// A file whose pages have left the page cache: its pieces are read as
// before instead of mapped, up to each piece's end, and the result is the
// reference's all the same.
TEST(PatchScan, PiecesNotInThePageCacheAreRead) {
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const Bytes pattern = bytes_of("ABA");
  Bytes file = random_letters(1024 * page, "xyzq", 13);
  for (size_t at = 100; at + pattern.size() <= file.size(); at += 37 * page + 5)
    std::copy(pattern.begin(), pattern.end(), file.begin() + static_cast<long>(at));
  const Expected expected = expect(file, pattern, 1, 'Z');
  const Scratch dir;
  const std::string name = dir.at("evicted");
  const int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(write_all(fd, file));
  ASSERT_EQ(fdatasync(fd), 0);
  ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  const SeamSet pieces(scan_testing_map_piece, 16 * page);
  std::vector<uint8_t> window(64);
  const ScanOutcome outcome = patch_scan(dup(fd), literal_pattern(pattern), window, 1, 'Z');
  EXPECT_EQ(outcome.end, ScanEnd::scan_eof);
  EXPECT_EQ(outcome.count, expected.count);
  EXPECT_EQ(printable(file_bytes(fd)), printable(expected.after));
  close(fd);
}

// A late sink's batch is taken, then the file shrinks before the batch is
// durable (while the next half is read): the scan writes nothing at or past
// the new end and counts only what it wrote; the batch may hold changes past
// it, but nothing before the end that the file did not get.
TEST(PatchScan, FileThatShrinksWhileABatchAwaitsItsSync) {
  struct Case {
    const char* name;
    Bytes file;
    Bytes pattern;
    int64_t offset;
    off_t size;
  };
  const std::vector<Case> cases = {
      {"at a change", repeated("xAB", 100), bytes_of("AB"), 1, 20},
      {"between changes", repeated("xAB", 100), bytes_of("AB"), 1, 25},
      // Every position matches: the new end cuts the half's run of changes.
      {"inside a run", Bytes(100, 'A'), bytes_of("A"), 0, 20},
      {"inside a run, patches a byte on", Bytes(100, 'A'), bytes_of("A"), 1, 21},
  };
  const SeamSet hook(scan_testing_hook, truncate_hook);
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const Bytes& file = test.file;
    const Bytes& pattern = test.pattern;
    const off_t size = test.size;
    const Bytes prefix(file.begin(), file.begin() + size);
    const Expected expected = expect(prefix, pattern, test.offset, 'C');
    truncate_plan = {ScanHookPoint::before_read, 2, size, 0};
    Recorder recorder;
    const ScanRun run =
        scan_bytes(file, pattern, test.offset, 'C', 64, control_for(modes[4], recorder), &recorder);
    EXPECT_GE(truncate_plan.seen, 2) << "the hook was never reached";
    EXPECT_EQ(run.outcome.end, ScanEnd::scan_eof);
    EXPECT_EQ(run.outcome.count, expected.count);
    EXPECT_EQ(printable(run.after), printable(expected.after));
    std::vector<ScanChange> inside;
    for (const ScanChange& change : recorder.changes) {
      if (change.offset < size) inside.push_back(change);
    }
    EXPECT_EQ(inside, expected.changes);
    EXPECT_GT(recorder.changes.size(), inside.size()) << "no batch was cut after it was taken";
    EXPECT_EQ(recorder.faults, std::vector<std::string>{});
  }
}

// A sink that refuses a batch makes the scan a fault (errno 0) with nothing
// of that batch or after it in the file; what earlier batches held stays.
TEST(PatchScan, RefusingSinkStopsEveryWrite) {
  struct Case {
    const char* name;
    int64_t offset;
    size_t window;
    int refuse_after;
    size_t step = 0;
    bool at_durable = false;  // a late sink takes the batch and refuses to make it durable
  };
  const std::vector<Case> cases = {
      {"the first batch", 1, 64, 0},
      {"the first batch made durable late", 1, 64, 0, 0, true},
      {"the third batch made durable late, halves of steps", 1, 64, 2, 8, true},
      {"the third batch", 1, 64, 2},
      {"the first batch, patches past the window", 40, 16, 0},
      {"the third batch, patches past the window", 40, 16, 2},
      {"the second batch, windows of steps", 1, 64, 1, 8},
      {"the second batch, patches past windows of steps", 40, 16, 1, 4},
  };
  const Bytes file = repeated("xAB", 100);
  const Bytes pattern = bytes_of("AB");
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const SeamSet stepped(scan_testing_step, test.step);
    Recorder recorder;
    (test.at_durable ? recorder.refuse_durable : recorder.refuse_after) = test.refuse_after;
    const ScanRun run =
        scan_bytes(file, pattern, test.offset, 'C', test.window,
                   control_for(modes[test.at_durable ? 4 : 1], recorder), &recorder);
    EXPECT_EQ(recorder.faults, std::vector<std::string>{});
    EXPECT_EQ(run.outcome.end, ScanEnd::scan_fault);
    EXPECT_EQ(run.outcome.error, 0);
    EXPECT_EQ(run.outcome.count, static_cast<int64_t>(recorder.changes.size()));
    Bytes expected = file;
    for (const ScanChange& change : recorder.changes)
      expected[static_cast<size_t>(change.offset)] = change.after;
    EXPECT_EQ(printable(run.after), printable(expected));
  }
}

// A patch position 5 MiB on in a 20 MiB file, with the programs' window: the
// replacements past the window must reach the later reads, live and dry.
// Dense files match at every position (with a code that keeps them matching,
// and with one that stops the matches it lands on); the sparse one is text
// with a fragment every few KiB.
TEST(PatchScan, FarOffsetsInALargeFile) {
  constexpr size_t size = 20 << 20;
  constexpr int64_t offset = 5 << 20;
  struct Case {
    const char* name;
    Bytes file;
    Bytes pattern;
    uint8_t code;
  };
  Bytes sparse(size);
  uint32_t state = 866;
  for (uint8_t& byte : sparse) {
    state = state * 1664525 + 1013904223;
    byte = static_cast<uint8_t>('a' + (state >> 24) % 26);
  }
  for (size_t at = 1000; at + 5 <= size; at += 1000 + (at * 7919) % 6000)
    std::memcpy(sparse.data() + at, "PATCH", 5);
  const std::vector<Case> cases = {
      {"dense, the code keeps every match", Bytes(size, 'A'), bytes_of("AA"), 'A'},
      {"dense, the code ends the matches it lands on", Bytes(size, 'A'), bytes_of("A"), 'B'},
      {"sparse", sparse, bytes_of("PATCH"), 'x'},
  };
  for (const Case& test : cases) {
    Bytes after = test.file;
    ChangeDigest changes;
    const int64_t count = reference_scan(after, test.pattern, offset, test.code, -1,
                                         [&changes](const ScanChange& change) { changes(change); });
    for (const Mode& mode : modes) {
      SCOPED_TRACE(std::string(test.name) + ", " + mode.name);
      Recorder recorder;
      recorder.keep = false;
      const size_t window = patch_window_size(test.pattern.size(), mode.sink);
      const ScanRun run = scan_bytes(test.file, test.pattern, offset, test.code, window,
                                     control_for(mode, recorder), &recorder);
      EXPECT_EQ(run.outcome.end, ScanEnd::scan_eof);
      EXPECT_EQ(run.outcome.count, count);
      EXPECT_TRUE(run.after == (mode.dry_run ? test.file : after));
      if (!mode.sink) continue;
      EXPECT_EQ(recorder.digest, changes);
      EXPECT_EQ(recorder.faults, std::vector<std::string>{});
      // About one batch per block, and no more than 64 Ki changes in one.
      EXPECT_LE(recorder.batches, static_cast<int>(2 * size / window + count / 32768 + 2));
      EXPECT_LE(recorder.largest, size_t{65536});
    }
  }
}

// Replacements past the window laid out around the 64 KiB pieces they are
// written in (and, for a sink, read from for their old bytes): two that just
// share a piece, two exactly one piece apart, a long run that crosses from one
// piece into the next, and a run longer than a piece after short ones. The
// file's other bytes differ from place to place, so that an old byte read
// from the wrong place shows in the list of changes.
TEST(PatchScan, FarReplacementsAroundTheirPieces) {
  constexpr int64_t piece = 64 * 1024;
  constexpr int64_t offset = 3'000'000;  // past either window
  Bytes file(4'000'000);
  for (size_t at = 0; at < file.size(); ++at)
    file[at] = static_cast<uint8_t>('a' + (at * 7919) % 26);
  const auto mark = [&file](int64_t from, int64_t count) {
    std::fill_n(file.begin() + from, count, 'P');
  };
  mark(0, 1);  // shares a piece with the next
  mark(piece - 1, 1);
  mark(200'000, 1);  // one piece apart
  mark(200'000 + piece, 1);
  mark(200'000 + 2 * piece, 1);
  mark(450'000, 1);  // a run that crosses into the next piece
  mark(450'000 + piece - 5, 10);
  mark(700'000, 1);  // short runs, then one longer than a piece
  mark(700'100, 3);
  mark(700'200, piece + 100);
  const Expected expected = expect(file, bytes_of("P"), offset, 'Q');
  // The large window takes every run in one record, the small one a few.
  for (const size_t window : {size_t{4096}, size_t{1} << 20}) {
    SCOPED_TRACE("window " + std::to_string(window));
    for (const Mode& mode : modes)
      check_mode(mode, file, bytes_of("P"), offset, 'Q', window, expected);
  }
}

// With the window the programs take for a sink, a file of several windows
// with a fragment every 4 KiB: the sink takes at most one batch per window
// (the window is read and searched in steps, but written back once), a late
// sink about one per half of it, and the result is the reference's.
TEST(PatchScan, SinkTakesOneBatchPerWindow) {
  const Bytes pattern = bytes_of("JOURNAL!");
  constexpr int64_t offset = 8;
  const size_t window = patch_window_size(pattern.size(), true);
  const size_t size = 3 * window + window / 2;
  Bytes file(size, 'x');
  for (size_t at = 0; at + pattern.size() <= size; at += 4096)
    std::copy(pattern.begin(), pattern.end(), file.begin() + static_cast<long>(at));
  Bytes after = file;
  ChangeDigest changes;
  const int64_t count = reference_scan(after, pattern, offset, 'C', -1,
                                       [&changes](const ScanChange& change) { changes(change); });
  ASSERT_EQ(count, static_cast<int64_t>(size / 4096));
  for (const Mode& mode : {modes[1], modes[3], modes[4]}) {
    SCOPED_TRACE(mode.name);
    // Each window after the first keeps the bytes that its first position
    // needs; a late sink's windows are halves.
    const size_t part = mode.late ? window / 2 : window;
    const size_t advance = part - static_cast<size_t>(offset);
    const auto windows = static_cast<int>(1 + (size - part + advance - 1) / advance);
    Recorder recorder;
    recorder.keep = false;
    const ScanRun run =
        scan_bytes(file, pattern, offset, 'C', window, control_for(mode, recorder), &recorder);
    EXPECT_EQ(run.outcome.end, ScanEnd::scan_eof);
    EXPECT_EQ(run.outcome.count, count);
    EXPECT_TRUE(run.after == (mode.dry_run ? file : after));
    EXPECT_EQ(recorder.digest, changes);
    EXPECT_EQ(recorder.faults, std::vector<std::string>{});
    EXPECT_FALSE(recorder.outstanding) << "a batch never made durable";
    EXPECT_GE(recorder.batches, mode.late ? windows - 1 : 1);
    EXPECT_LE(recorder.batches, windows);
  }
}

// Where nearly every position matches, the record of changes fills long
// before the window: the window is written back and begun again at the
// front, and the result is the reference's all the same, near patch
// positions and far ones, in steps of the scan's own size and small ones.
TEST(PatchScan, ManyChangesBeginTheWindowAgain) {
  struct Case {
    const char* name;
    Bytes pattern;
    int64_t offset;
    uint8_t code;
  };
  // 1,200,000 bytes of A with a B every 1000: runs of matches cut now and then.
  Bytes file(1'200'000, 'A');
  for (size_t at = 999; at < file.size(); at += 1000)
    file[at] = 'B';
  const std::vector<Case> cases = {
      {"one byte, the code keeps the matches", bytes_of("A"), 0, 'A'},
      {"two bytes, replacements end later matches", bytes_of("AA"), 1, 'C'},
      {"a patch position more than two steps on", bytes_of("AA"), 600'000, 'D'},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const Expected expected = expect(file, test.pattern, test.offset, test.code);
    ASSERT_GT(expected.count, 65536) << "more changes than one record holds";
    for (const size_t step : {size_t{0}, size_t{4096}}) {
      SCOPED_TRACE(step);
      const SeamSet stepped(scan_testing_step, step);
      for (const Mode& mode : modes)
        check_mode(mode, file, test.pattern, test.offset, test.code,
                   patch_window_size(test.pattern.size(), true), expected);
    }
  }
}

// A dry run's queue of runs past the window grows while the scan already
// lays its oldest runs over what it reads: the file's first part has a few
// scattered matches, its second part many, so that the queue, read from
// since the first part's patch positions were reached, doubles several times
// over. It keeps its runs in order all the same: each C laid over an A of the
// second part unmakes a match there, so a run laid in the wrong place shows
// in the count and the list.
TEST(PatchScan, DryRunQueueThatGrowsWhileItIsLaidKeepsItsOrder) {
  Bytes file = random_letters(5000, "BBBBBBBBBBBBBBBBBBBA", 31);
  const Bytes dense = random_letters(15000, "AB", 32);
  file.insert(file.end(), dense.begin(), dense.end());
  const Bytes pattern = bytes_of("A");
  constexpr int64_t offset = 5000;
  const Expected expected = expect(file, pattern, offset, 'C');
  for (const Mode& mode : modes)
    check_mode(mode, file, pattern, offset, 'C', 64, expected);
}

// Sets TMPDIR for one test.
struct TmpdirSet {
  std::string saved;
  bool had = false;
  explicit TmpdirSet(const std::string& folder) {
    const char* now = std::getenv("TMPDIR");
    had = now != nullptr;
    if (had) saved = now;
    setenv("TMPDIR", folder.c_str(), 1);
  }
  ~TmpdirSet() {
    if (had) {
      setenv("TMPDIR", saved.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  TmpdirSet(const TmpdirSet&) = delete;
  TmpdirSet& operator=(const TmpdirSet&) = delete;
};

// A dry run whose replacements past the window are too many and too scattered
// to keep in memory (runs of random lengths at random distances, some 100,000
// of them pending at once) keeps them in a temporary file and still gives the
// live run's result; with no temporary folder to put it in, it is a fault
// naming why, on the temporary file, in the folder TMPDIR names (or /tmp).
TEST(PatchScan, DryRunKeepsScatteredFarReplacementsInATemporaryFile) {
  const Bytes file = random_letters(1000000, "AB", 866);
  const Bytes pattern = bytes_of("A");
  constexpr int64_t offset = 400001;
  const Expected expected = expect(file, pattern, offset, 'C');
  for (const Mode& mode : modes)
    check_mode(mode, file, pattern, offset, 'C', 4096, expected);

  {
    const TmpdirSet empty("");
    EXPECT_STREQ(scan_temporary_folder(), "/tmp");
  }
  const TmpdirSet missing("/nonexistent-folder-of-the-scan-test");
  EXPECT_STREQ(scan_temporary_folder(), "/nonexistent-folder-of-the-scan-test");
  ScanControl dry;
  dry.dry_run = true;
  const ScanRun run = scan_bytes(file, pattern, offset, 'C', 4096, dry);
  EXPECT_EQ(run.outcome.end, ScanEnd::scan_fault);
  EXPECT_EQ(run.outcome.error, ENOENT);
  EXPECT_EQ(run.outcome.fault_at, ScanFaultAt::temporary);
  EXPECT_EQ(run.after, file);
}

// A temporary file that cannot grow (as in a full folder) is a fault on the
// temporary file, not on the file scanned, which the dry run only reads.
TEST(PatchScan, DryRunWhoseTemporaryFileCannotGrowBlamesIt) {
  const Bytes file = random_letters(1000000, "AB", 866);
  const Bytes pattern = bytes_of("A");
  const int fd = memory_file(file);
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  static Bytes window(4096);
  ScanControl dry;
  dry.dry_run = true;
  const ScanOutcome outcome =
      patch_scan(dup(fd), literal_pattern(pattern), window, 400001, 'C', dry);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  std::signal(SIGXFSZ, old_handler);
  close(fd);
  EXPECT_EQ(outcome.end, ScanEnd::scan_fault);
  EXPECT_EQ(outcome.error, EFBIG);
  EXPECT_EQ(outcome.fault_at, ScanFaultAt::temporary);
}

// Makes a dry run's queue keep `ring` series in memory and spill them in
// pieces of `spill` for one test (0: the scan's own sizes).
struct QueueSizes {
  QueueSizes(size_t ring, size_t spill) {
    scan_testing_queue_series = ring;
    scan_testing_spill_series = spill;
  }
  ~QueueSizes() { scan_testing_queue_series = scan_testing_spill_series = 0; }
  QueueSizes(const QueueSizes&) = delete;
  QueueSizes& operator=(const QueueSizes&) = delete;
};

// Replacements past the window whose code makes later matches (each A laid
// ahead can begin an AB the scan reaches later), through queues small enough
// that the spill file is read back often: a tail left empty by each write of
// the spill, reads of the ring that take in more than one write, and a ring
// of one. The dry run must lay every queued run before the bytes are
// compared, in order, so its count and list are the live run's. In the
// second file short bursts of matches lie between long stretches of B, so
// that the queue runs dry between bursts and the ring is refilled from a
// tail that still holds several series (the spill read to its end). That the
// spill is used shows in a fault where there is no temporary folder.
TEST(PatchScan, DryRunSpillReadBackInOrderWhenTheCodeMakesLaterMatches) {
  Bytes bursts;
  for (uint32_t burst = 0; burst < 16; ++burst) {
    const Bytes letters = random_letters(60, "AB", 100 + burst);
    bursts.insert(bursts.end(), letters.begin(), letters.end());
    bursts.insert(bursts.end(), 500, 'B');
  }
  const struct {
    const char* name;
    Bytes file;
  } files[] = {{"random letters", random_letters(6000, "AB", 17)},
               {"bursts between stretches of B", bursts}};
  const Bytes pattern = bytes_of("AB");
  constexpr int64_t offset = 301;
  for (const auto& test : files) {
    SCOPED_TRACE(test.name);
    const Bytes& file = test.file;
    const Expected expected = expect(file, pattern, offset, 'A');
    int64_t at_first = 0;  // the matches the file holds before any replacement
    for (size_t at = 0; at + 1 + offset < file.size(); ++at)
      at_first += file[at] == 'A' && file[at + 1] == 'B' ? 1 : 0;
    ASSERT_GT(expected.count, at_first) << "the code must make matches";
    struct Case {
      size_t ring;
      size_t spill;
    };
    for (const Case sizes : {Case{4, 4}, Case{8, 3}, Case{5, 2}, Case{1, 1}, Case{6, 6}}) {
      SCOPED_TRACE("ring " + std::to_string(sizes.ring) + ", spill " + std::to_string(sizes.spill));
      const QueueSizes queue(sizes.ring, sizes.spill);
      for (const Mode& mode : {modes[2], modes[3]})
        check_mode(mode, file, pattern, offset, 'A', 64, expected);
      const TmpdirSet missing("/nonexistent-folder-of-the-scan-test");
      ScanControl dry;
      dry.dry_run = true;
      EXPECT_EQ(scan_bytes(file, pattern, offset, 'A', 64, dry).outcome.error, ENOENT);
    }
  }
}

}  // namespace
