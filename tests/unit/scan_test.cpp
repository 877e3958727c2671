// The patch scan against the literal one-window-per-position reference, its
// examples, files over 4 GiB, failing files, stop requests and the report.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "fileio/fileio.h"
#include "patch/scan.h"
#include "scan_reference.h"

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

struct ScanRun {
  ScanOutcome outcome;
  Bytes after;
};

// Scans a file holding `content` with a window of `window_size` bytes and
// gives the outcome and the file's bytes afterwards. Checks that the scan
// closed its descriptor.
ScanRun scan_bytes(const Bytes& content, const Bytes& pattern, int64_t offset, uint8_t code,
                   size_t window_size, const ScanControl& control = {}) {
  const int fd = memory_file(content);
  const int handed = dup(fd);
  Bytes window(window_size);
  ScanRun run;
  run.outcome = patch_scan(handed, pattern, window, offset, code, control);
  EXPECT_FALSE(is_open(handed)) << "the scan must close the file";
  run.after = file_bytes(fd);
  close(fd);
  return run;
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
  };
  for (const Example& example : examples) {
    for (const size_t window : window_sizes(example.pattern.size())) {
      SCOPED_TRACE(std::string(example.name) + ", window " + std::to_string(window));
      const ScanRun run =
          scan_bytes(example.file, example.pattern, example.offset, example.code, window);
      EXPECT_EQ(run.outcome.end, ScanEnd::scan_eof);
      EXPECT_EQ(run.outcome.count, example.count);
      EXPECT_EQ(printable(run.after), printable(example.expected));
    }
  }
}

TEST(PatchScan, EmptyPatternWritesNothing) {
  const ScanRun run = scan_bytes(bytes_of("ABC"), {}, 0, 'X', 16);
  EXPECT_EQ(run.outcome.end, ScanEnd::scan_eof);
  EXPECT_EQ(run.outcome.count, 0);
  EXPECT_EQ(run.after, bytes_of("ABC"));
}

// Random small files over a two- or three-letter alphabet, so that matches
// overlap and replacements create and destroy later ones, against the
// reference, byte for byte and count for count.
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
    const size_t size = long_file ? 500 + below(2500) : below(120);
    Bytes file(size);
    for (uint8_t& byte : file)
      byte = letters[below(alphabet)];

    const size_t length = 1 + below(20);
    Bytes pattern(length);
    if (size >= length && below(2) == 0) {
      const size_t from = below(size - length + 1);
      pattern.assign(file.begin() + static_cast<long>(from),
                     file.begin() + static_cast<long>(from + length));
    } else {
      for (uint8_t& byte : pattern)
        byte = letters[below(alphabet)];
    }
    // Mostly near offsets; on long files some far past any small window.
    const int64_t offset = long_file && below(3) == 0 ? static_cast<int64_t>(100 + below(2000))
                                                      : static_cast<int64_t>(below(31));
    const uint8_t code = below(4) == 0 ? other_codes[below(2)] : letters[below(alphabet)];
    const size_t window = below(10) == 0 ? size_t{1} << 20 : length + 1 + below(3 * length + 4);

    Bytes expected = file;
    const int64_t count = reference_scan(expected, pattern, offset, code);
    const ScanRun run = scan_bytes(file, pattern, offset, code, window);
    SCOPED_TRACE("trial " + std::to_string(trial) + ": file " + printable(file) + ", pattern " +
                 printable(pattern) + ", offset " + std::to_string(offset) + ", code " +
                 std::to_string(code) + ", window " + std::to_string(window));
    ASSERT_EQ(run.outcome.end, ScanEnd::scan_eof);
    ASSERT_EQ(run.outcome.count, count);
    ASSERT_EQ(printable(run.after), printable(expected));
  }
}

// A temporary folder for the tests that need a real file system.
struct TempDir {
  std::string path;
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/scan_test.XXXXXX";
    path = mkdtemp(pattern.data()) != nullptr ? pattern : "";
    EXPECT_FALSE(path.empty());
  }
  ~TempDir() { static_cast<void>(std::system(("rm -rf '" + path + "'").c_str())); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

TEST(PatchScan, PatchesPastFourGibibytesInASparseFile) {
  TempDir dir;
  const std::string name = dir.path + "/sparse";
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
  const ScanOutcome outcome = patch_scan(dup(fd), pattern, window, 3, 'X');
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
  TempDir dir;
  const std::string name = dir.path + "/fifo";
  ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
  // Read-write so that the open does not wait for a writer.
  const int fd = open(name.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::array<uint8_t, 16> window{};
  const ScanOutcome outcome = patch_scan(fd, bytes_of("AB"), window, 0, 'X');
  EXPECT_EQ(outcome.end, ScanEnd::scan_fault);
  EXPECT_FALSE(is_open(fd));
}

// A descriptor open for reading only: every write fails.
TEST(PatchScan, ReadOnlyFileFaultsOnlyWhenItMustWrite) {
  struct Case {
    const char* name;
    const char* content;
    size_t window;
    int64_t offset;
    ScanEnd end;
  };
  const std::vector<Case> cases = {
      {"a match", "xxABxx", 16, 0, ScanEnd::scan_fault},
      {"a match with its patch past the block", "ABxxxxxxxxxxxxxxxxxx", 3, 12, ScanEnd::scan_fault},
      {"no match", "xxxxxx", 16, 0, ScanEnd::scan_eof},
      {"a match patched past the end", "xxxxAB", 16, 4, ScanEnd::scan_eof},
  };
  TempDir dir;
  const std::string name = dir.path + "/readonly";
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const int writer = open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(writer, 0);
    ASSERT_TRUE(write_all(writer, bytes_of(test.content)));
    const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> window(test.window);
    const ScanOutcome outcome = patch_scan(fd, bytes_of("AB"), window, test.offset, 'X');
    EXPECT_EQ(outcome.end, test.end);
    EXPECT_FALSE(is_open(fd));
    EXPECT_EQ(file_bytes(writer), bytes_of(test.content));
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

// A stop request already made: the scan ends at its first check, and the file
// holds the counted replacements and nothing else.
TEST(PatchScan, StopRequestEndsAtTheFirstCheck) {
  struct Case {
    const char* name;
    int64_t offset;
  };
  const std::vector<Case> cases = {{"patch in the block", 1}, {"patch past the block", 40}};
  const Bytes file = repeated("xAB", 100);
  const Bytes pattern = bytes_of("AB");
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    volatile std::sig_atomic_t stop = SIGINT;
    ScanControl control;
    control.stop = &stop;
    const ScanRun run = scan_bytes(file, pattern, test.offset, 'C', 32, control);
    EXPECT_EQ(run.outcome.end, ScanEnd::scan_stopped);
    EXPECT_EQ(run.outcome.stop_signal, SIGINT);
    EXPECT_GT(run.outcome.count, 0);
    EXPECT_LT(run.outcome.count, 100);
    Bytes expected = file;
    EXPECT_EQ(reference_scan(expected, pattern, test.offset, 'C', run.outcome.count),
              run.outcome.count);
    EXPECT_EQ(printable(run.after), printable(expected));
  }
}

}  // namespace
