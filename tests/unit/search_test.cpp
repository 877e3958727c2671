// The search kernels and the filter of many patterns called directly, on every path this processor
// runs: the bytes they are handed end where the last position's window does, in front of a page
// that cannot be read, so that a kernel reading one byte too far faults, and one stopping one
// position short misses the match there. Then the path taken when none is named, and the ranking
// of the bytes that candidates are found by.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "scan/pattern.h"
#include "scan/scan_internal.h"
#include "scan/scan_path.h"
#include "scan/scan_testing.h"
#include "scan/search/multi.h"
#include "scan/search/search.h"
#include "unit/search_paths.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Bytes placed so that their last one is the last readable byte: the page
// after them is mapped without access.
class GuardedBytes {
 public:
  explicit GuardedBytes(const Bytes& bytes) {
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    span_ = (bytes.size() / page + 2) * page;
    void* map = mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(map, MAP_FAILED);
    base_ = static_cast<uint8_t*>(map);
    EXPECT_EQ(mprotect(base_ + span_ - page, page, PROT_NONE), 0);
    data_ = base_ + span_ - page - bytes.size();
    if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
  }
  ~GuardedBytes() { munmap(base_, span_); }
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;
  const uint8_t* data() const { return data_; }

 private:
  uint8_t* base_ = nullptr;
  size_t span_ = 0;
  uint8_t* data_ = nullptr;
};

std::vector<const SearchKernels*> every_kernel() {
  std::vector<const SearchKernels*> kernels;
  for (const ScanPath path : supported_paths())
    kernels.push_back(&search_kernels(path));
  return kernels;
}

struct NeedleCase {
  const char* name;
  Bytes bytes;  // only the bits of the mask
  Bytes mask;
  std::array<size_t, 3> rare;
  bool rare_masked;
  uint8_t filler;    // every byte but the match's
  uint8_t in_match;  // what the bytes hold where the mask leaves bits free
  size_t miss;       // the index a near miss differs at (not a rare one, but for two bytes)
};

Needle needle_of(const NeedleCase& test) {
  Needle needle;
  needle.bytes = test.bytes.data();
  needle.mask = test.mask.data();
  needle.length = test.bytes.size();
  needle.literal =
      std::all_of(test.mask.begin(), test.mask.end(), [](uint8_t mask) { return mask == 0xFF; });
  needle.rare = test.rare;
  needle.rare_masked = test.rare_masked;
  return needle;
}

const std::vector<NeedleCase>& needle_cases() {
  static const std::vector<NeedleCase> cases = {
      {"literal, two bytes", {'q', 'z'}, {0xFF, 0xFF}, {1, 0, 0}, false, 'e', 0, 0},
      {"literal, six bytes",
       {'a', 'b', 'c', 'd', 'e', 'f'},
       Bytes(6, 0xFF),
       {2, 0, 5},
       false,
       'x',
       0,
       4},
      // Two rare bytes, fixed wholly; a hole and a half byte between them.
      {"holes between fixed bytes",
       {'a', 0x00, 0x50, 'd', 'e'},
       {0xFF, 0x00, 0xF0, 0xFF, 0xFF},
       {0, 3, 3},
       false,
       'x',
       0x0C,
       4},
      // No byte fixed wholly: the rare bytes are half bytes, whose free bits
      // hold something else in the bytes than in the needle.
      {"half bytes only",
       {0x40, 0x05, 0x60, 0x07},
       {0xF0, 0x0F, 0xF0, 0x0F},
       {0, 1, 1},
       true,
       0x33,
       0xA0,
       3},
  };
  return cases;
}

// The match written into `bytes` at `at`: the needle's bits with the free
// ones set from `in_match`.
void put_match(Bytes& bytes, size_t at, const NeedleCase& test) {
  for (size_t index = 0; index < test.bytes.size(); ++index) {
    const auto free = static_cast<uint8_t>(~test.mask[index]);
    bytes[at + index] = static_cast<uint8_t>(test.bytes[index] | (test.in_match & free));
  }
}

}  // namespace

// One match at each position of bytes just long enough for the positions up
// to `last` (so that it falls in the two-vector loop, the one-vector loop or
// the tail, first or last lane), after a near miss that only the full
// comparison tells apart: found where it is when it lies in [first, last],
// else last + 1.
TEST(SearchKernels, FindOneMatchAtEveryPositionOfEveryLane) {
  for (const NeedleCase& test : needle_cases()) {
    SCOPED_TRACE(test.name);
    const Needle needle = needle_of(test);
    const size_t length = test.bytes.size();
    for (const SearchKernels* kernels : every_kernel()) {
      SCOPED_TRACE(scan_path_name(kernels->path));
      for (const size_t last : {size_t{0}, size_t{1}, size_t{15}, size_t{31}, size_t{32},
                                size_t{63}, size_t{64}, size_t{70}, size_t{97}, size_t{130}}) {
        for (size_t at = 0; at <= last; ++at) {
          Bytes bytes(last + length, test.filler);
          put_match(bytes, at, test);
          // A near miss just before, which one byte its candidate filter
          // does not look at fails.
          if (at >= length + 1) {
            put_match(bytes, at - length - 1, test);
            bytes[at - length - 1 + test.miss] ^= static_cast<uint8_t>(test.mask[test.miss] & 0x11);
          }
          const GuardedBytes guarded(bytes);
          for (const size_t first : {size_t{0}, at, at + 1}) {
            if (first > last) continue;
            SCOPED_TRACE("last " + std::to_string(last) + ", match at " + std::to_string(at) +
                         ", from " + std::to_string(first));
            const size_t expected = at >= first ? at : last + 1;
            EXPECT_EQ(kernels->find(needle, guarded.data(), first, last), expected);
            EXPECT_EQ(find_match(needle, *kernels, guarded.data(), first, last), expected);
          }
        }
      }
    }
  }
}

// A one-byte pattern, literal (found by memchr) or half fixed, at the last
// position of bytes that end there, and absent.
TEST(SearchKernels, OneBytePatternAtTheLastPosition) {
  const Bytes literal = {'q'};
  const Bytes fixed = {0xFF};
  const Bytes half = {0x70};
  const Bytes high = {0xF0};
  for (const SearchKernels* kernels : every_kernel()) {
    SCOPED_TRACE(scan_path_name(kernels->path));
    for (const bool masked : {false, true}) {
      SCOPED_TRACE(masked ? "half fixed" : "literal");
      Needle needle;
      needle.bytes = masked ? half.data() : literal.data();
      needle.mask = masked ? high.data() : fixed.data();
      needle.length = 1;
      needle.literal = !masked;
      needle.rare_masked = masked;
      for (const size_t size : {size_t{1}, size_t{16}, size_t{33}, size_t{64}, size_t{100}}) {
        Bytes bytes(size, 'e');
        const GuardedBytes none(bytes);
        EXPECT_EQ(find_match(needle, *kernels, none.data(), 0, size - 1), size);
        bytes.back() = 'q';  // 0x71: the half-fixed one matches too
        const GuardedBytes one(bytes);
        EXPECT_EQ(find_match(needle, *kernels, one.data(), 0, size - 1), size - 1) << size;
      }
    }
  }
}

// The run of equal bytes from the first: broken at each index, or whole, of
// every count around the vectors' widths, never reading past the count.
TEST(SearchKernels, EqualRunEndsAtTheFirstOtherByte) {
  for (const SearchKernels* kernels : every_kernel()) {
    SCOPED_TRACE(scan_path_name(kernels->path));
    for (size_t count = 0; count <= 100; ++count) {
      Bytes bytes(count, 'A');
      {
        const GuardedBytes whole(bytes);
        EXPECT_EQ(kernels->equal_run(whole.data(), count, 'A'), count) << count;
      }
      for (size_t other = 0; other < count; ++other) {
        bytes[other] = 'B';
        const GuardedBytes broken(bytes);
        EXPECT_EQ(kernels->equal_run(broken.data(), count, 'A'), other)
            << "count " << count << ", other byte at " << other;
        bytes[other] = 'A';
      }
    }
  }
}

// The filter of many patterns gives the first position in [first, last]
// that the tables let some bucket begin at, wherever it lies among the
// vectors' lanes, reading no byte past the last position's three.
TEST(SearchKernels, MultiFilterFindsTheFirstCandidateInEveryLane) {
  MultiTables tables;
  // Bucket 0: "abc". Bucket 5: a byte 0x4_, any byte, 'z'.
  multi_allow(tables, 0, 0, 'a', 0xFF);
  multi_allow(tables, 1, 0, 'b', 0xFF);
  multi_allow(tables, 2, 0, 'c', 0xFF);
  multi_allow(tables, 0, 5, 0x40, 0xF0);
  multi_allow(tables, 1, 5, 0x00, 0x00);
  multi_allow(tables, 2, 5, 'z', 0xFF);
  const Bytes candidates[] = {{'a', 'b', 'c'}, {'G', 'x', 'z'}};
  for (const ScanPath path : supported_paths()) {
    SCOPED_TRACE(scan_path_name(path));
    const MultiKernels& kernels = multi_kernels(path);
    for (const size_t last : {size_t{0}, size_t{15}, size_t{31}, size_t{32}, size_t{63}, size_t{64},
                              size_t{70}, size_t{130}}) {
      for (size_t at = 0; at <= last; ++at) {
        Bytes bytes(last + multi_slots, 'x');
        const Bytes& candidate = candidates[at % 2];
        std::copy(candidate.begin(), candidate.end(), bytes.begin() + static_cast<long>(at));
        // A byte of bucket 0 everywhere before, never the whole of it.
        for (size_t before = 0; before + 1 < at; before += 3)
          bytes[before] = 'a';
        const GuardedBytes guarded(bytes);
        for (const size_t first : {size_t{0}, at, at + 1}) {
          if (first > last) continue;
          SCOPED_TRACE("last " + std::to_string(last) + ", candidate at " + std::to_string(at) +
                       ", from " + std::to_string(first));
          const size_t expected = at >= first ? at : last + 1;
          EXPECT_EQ(kernels.find(tables, guarded.data(), first, last), expected);
        }
      }
    }
  }
}

// With PATCH_SCAN_PATH unset or empty the scans take the fastest path this
// processor runs.
TEST(SearchPaths, UnsetOrEmptyChoosesTheFastest) {
  const ScanPath saved = scan_path();
  const char* const named = getenv("PATCH_SCAN_PATH");
  const std::string kept = named == nullptr ? "" : named;
  ScanPath fastest = ScanPath::scalar;
  for (const ScanPath path : {ScanPath::sse2, ScanPath::avx2}) {
    if (scan_path_supported(path)) fastest = path;
  }
  for (const bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "empty" : "unset");
    if (empty) {
      setenv("PATCH_SCAN_PATH", "", 1);
    } else {
      unsetenv("PATCH_SCAN_PATH");
    }
    scan_testing_choose_path_again();
    EXPECT_EQ(scan_path_name(scan_path()), std::string(scan_path_name(fastest)));
  }
  if (named == nullptr) {
    unsetenv("PATCH_SCAN_PATH");
  } else {
    setenv("PATCH_SCAN_PATH", kept.c_str(), 1);
  }
  scan_use_path(saved);
}

// A pattern that fixes no byte wholly is found by its half-fixed bytes, the
// rarest first, and never by a byte it leaves free, however few the others.
TEST(SearchRarity, FreeBytesAreNeverTheRareOnes) {
  const Bytes sample = {'a', 'b', 'a', 'q', 'a', 'b', 'a', 'b', 0x51, 'z'};
  struct Case {
    const char* name;
    Pattern pattern;
    std::array<size_t, 3> rare;
  };
  const Case cases[] = {
      {"one half byte", {{0x00, 0x50, 0x00}, {0x00, 0xF0, 0x00}}, {1, 1, 1}},
      // High nibble 0x6_ is in 7 bytes of the sample, low nibble 0x_1 in 6.
      {"two half bytes", {{0x60, 0x00, 0x01, 0x00}, {0xF0, 0x00, 0x0F, 0x00}}, {2, 0, 0}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const RareBytes rare = rank_rare_bytes(test.pattern, sample);
    EXPECT_EQ(rare.index, test.rare);
    EXPECT_TRUE(rare.masked);
  }
}

// A byte the pattern puts past the sample's end may match there: where the
// rarest byte's one match is the sample's last but one, 'b' (seen after it)
// fails and 'c' (past the end) may hold, so 'b' is taken before the rarer 'c'.
TEST(SearchRarity, BytesPastTheSampleMayMatch) {
  const Bytes sample = {'b', 'x', 'c', 'x', 'b', 'x', 'c', 'x', 'b', 'x', 'a', 'x'};
  const RareBytes rare = rank_rare_bytes(literal_pattern(Bytes{'a', 'b', 'c'}), sample);
  EXPECT_EQ(rare.index, (std::array<size_t, 3>{0, 1, 2}));
  EXPECT_FALSE(rare.masked);
}

// Each byte after the first is weighed against every one taken before it:
// here every 'b' is followed by a 'c', so after 'a' and 'b' the next is 'd',
// though 'c' is rarer. The same with half bytes, whose matches are counted
// under their masks.
TEST(SearchRarity, LaterBytesAreWeighedAgainstEveryOneTaken) {
  const auto sample_of = [](std::string_view units) { return Bytes(units.begin(), units.end()); };
  struct Case {
    const char* name;
    Pattern pattern;
    Bytes sample;
  };
  const Case cases[] = {
      {"literal", literal_pattern(Bytes{'a', 'b', 'c', 'd'}), sample_of("xaxxxbcxbcxcxdxdxdxdx")},
      // High nibbles: '1' 0x3_, 'B' 0x4_, 'Q' 0x5_, 'a' 0x6_, ' ' 0x2_.
      {"half bytes",
       {{0x30, 0x40, 0x50, 0x60}, {0xF0, 0xF0, 0xF0, 0xF0}},
       sample_of(" 1   BQ BQ Q a a a a ")},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const RareBytes rare = rank_rare_bytes(test.pattern, test.sample);
    EXPECT_EQ(rare.index, (std::array<size_t, 3>{0, 1, 3}));
  }
}
