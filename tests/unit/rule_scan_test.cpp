// The rule scan against the literal model of tests/rule_reference.h: hand
// examples of each part of a rule, then random files and rule sets over small
// alphabets, in every mode, with windows and page limits small enough that
// writes land past the window, pages go to the file or the temporary file
// early, and the record fills.
#include "scan/rule_scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fileio/fileio.h"
#include "rule_reference.h"
#include "scan/rule_candidates.h"
#include "scan/rule_scan_testing.h"
#include "scan/scan_path.h"
#include "unit/seam.h"
#include "unit/search_paths.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// "41 ?? 4? 43" as bytes and mask.
Pattern hex(const std::string& s) {
  Pattern out;
  for (size_t at = 0; at + 1 < s.size() + 1; at += 3) {
    uint8_t byte = 0;
    uint8_t mask = 0;
    for (size_t nibble = 0; nibble < 2; ++nibble) {
      const char ch = s[at + nibble];
      byte = static_cast<uint8_t>(byte << 4);
      mask = static_cast<uint8_t>(mask << 4);
      if (ch != '?') {
        byte |= static_cast<uint8_t>(std::stoi(std::string(1, ch), nullptr, 16));
        mask |= 0xF;
      }
    }
    out.bytes.push_back(byte);
    out.mask.push_back(mask);
  }
  return out;
}

int memory_file(const Bytes& content) {
  const int fd = memfd_create("rule-scan-test", 0);
  EXPECT_GE(fd, 0);
  EXPECT_TRUE(pwrite_all(fd, content, 0));
  return fd;
}

Bytes file_bytes(int fd) {
  Bytes bytes(static_cast<size_t>(lseek(fd, 0, SEEK_END)));
  EXPECT_EQ(pread_full(fd, bytes, 0), static_cast<ssize_t>(bytes.size()));
  return bytes;
}

// Takes the batches; checks that no change reaches the file before its batch
// is taken: each byte a batch changes holds, in the file, its first value or
// one that an earlier batch gave it.
struct Recorder {
  int fd = -1;
  Bytes original;
  std::vector<ScanChange> changes;
  std::map<int64_t, std::set<uint8_t>> given;  // the values of earlier batches
  std::vector<std::string> faults;
  int batches = 0;
  int refuse_after = -1;
};

bool record(void* context, std::span<const ScanChange> batch) {
  auto& recorder = *static_cast<Recorder*>(context);
  if (recorder.batches == recorder.refuse_after) return false;
  ++recorder.batches;
  if (batch.empty()) recorder.faults.push_back("an empty batch");
  if (batch.size() > 65536) recorder.faults.push_back("a batch too large");
  for (const ScanChange& change : batch) {
    recorder.changes.push_back(change);
    if (recorder.fd < 0) continue;
    std::array<uint8_t, 1> byte{};
    if (pread_full(recorder.fd, byte, change.offset) != 1) continue;
    const auto offset = static_cast<size_t>(change.offset);
    const auto given = recorder.given.find(change.offset);
    if (byte[0] != recorder.original[offset] &&
        (given == recorder.given.end() || !given->second.contains(byte[0]))) {
      recorder.faults.push_back("a change in the file before its batch, at " +
                                std::to_string(change.offset));
    }
  }
  for (const ScanChange& change : batch)
    recorder.given[change.offset].insert(change.after);
  return true;
}

bool durable(void*) {
  return true;
}

struct Mode {
  const char* name;
  bool sink;
  bool dry_run;
  bool late;
};
constexpr std::array<Mode, 5> modes = {{
    {"live", false, false, false},
    {"live with a sink", true, false, false},
    {"dry run", false, true, false},
    {"dry run with a sink", true, true, false},
    {"live with a late sink", true, false, true},
}};

// The scan's window, step and page limit for one test.
struct Sizes {
  size_t window;
  size_t step;
  size_t pages;
  Sizes(size_t w, size_t s, size_t p) : window(w), step(s), pages(p) {
    rule_scan_testing_window = w;
    rule_scan_testing_step = s;
    far_testing_kept_pages = p;
  }
  ~Sizes() { rule_scan_testing_window = rule_scan_testing_step = far_testing_kept_pages = 0; }
  Sizes(const Sizes&) = delete;
  Sizes& operator=(const Sizes&) = delete;
};

struct RuleRun {
  RuleOutcome outcome;
  Bytes after;
  Recorder recorder;
};

// rule_scan with a window of its own.
RuleOutcome scan_rules(int fd, const RuleSet& set, const ScanControl& control = {}) {
  RuleWindow window = rule_window(set);
  return rule_scan(fd, set, window, control);
}

// The plan that scan_with's scans share, as the files of one run do (none:
// each plans its own).
RulePlan* shared_plan = nullptr;

RuleRun scan_with(const Bytes& content, const RuleSet& set, const Mode& mode,
                  const volatile std::sig_atomic_t* stop = nullptr) {
  const int fd = memory_file(content);
  RuleRun run;
  run.recorder.fd = mode.dry_run ? -1 : fd;  // a dry run's file never changes
  run.recorder.original = content;
  ScanControl control;
  control.dry_run = mode.dry_run;
  control.stop = stop;
  control.rule_plan = shared_plan;
  if (mode.sink) control.sink = {record, &run.recorder, mode.late ? durable : nullptr};
  run.outcome = scan_rules(dup(fd), set, control);
  run.after = file_bytes(fd);
  close(fd);
  return run;
}

// The scan in each of `which` (all modes unless told) against the reference.
void check_all_modes(const Bytes& file, const RuleSet& set,
                     std::span<const Mode> which = std::span(modes)) {
  const RuleReference expected = reference_rules(file, set);
  for (const Mode& mode : which) {
    SCOPED_TRACE(mode.name);
    const RuleRun run = scan_with(file, set, mode);
    ASSERT_EQ(run.outcome.scan.end, ScanEnd::scan_eof) << run.outcome.scan.error;
    ASSERT_EQ(run.outcome.scan.count, expected.count);
    ASSERT_EQ(run.outcome.skipped, expected.skipped);
    ASSERT_EQ(run.after, mode.dry_run ? file : expected.after);
    if (mode.sink) {
      ASSERT_EQ(run.recorder.faults, std::vector<std::string>{});
      ASSERT_EQ(run.recorder.changes.size(), expected.changes.size());
      for (size_t at = 0; at < expected.changes.size(); ++at) {
        const ScanChange& got = run.recorder.changes[at];
        const ScanChange& want = expected.changes[at];
        ASSERT_TRUE(got.offset == want.offset && got.before == want.before &&
                    got.after == want.after)
            << "change " << at << " at " << got.offset << " (want " << want.offset << ")";
      }
    }
  }
}

PatchRule rule(Pattern pattern, int64_t offset, Pattern write, Pattern expect = {},
               int64_t max = -1) {
  return {std::move(pattern), offset, std::move(write), std::move(expect), max};
}

struct Example {
  const char* name;
  std::string file;
  RuleSet set;
  std::string after;
  int64_t count;
  int64_t skipped;
};

TEST(RuleScan, Examples) {
  const std::vector<Example> examples = {
      {"one rule, one byte: as the literal scan",
       "AAAA",
       {{rule(hex("41 41"), 0, hex("42"))}},
       "BBBA",
       3,
       0},
      {"a masked byte and a half byte",
       "AxC AyD BzC",
       {{rule(hex("41 ?? 4?"), 1, hex("2D"))}},
       "A-C A-D BzC",
       2,
       0},
      {"several bytes written; ?? keeps its byte and is no replacement",
       "call 1234;",
       {{rule(literal_pattern(text("call ")), 5, hex("39 ?? 39 39"))}},
       "call 9299;",
       3,
       0},
      {"bytes past the end are neither written nor counted",
       "xyAB",
       {{rule(literal_pattern(text("AB")), 1, hex("31 32 33"))}},
       "xyA1",
       1,
       0},
      {"a guard skips the matches whose patch bytes differ",
       "k=7405 k=7505 k=74",
       {{rule(literal_pattern(text("k=")), 2, literal_pattern(text("9090")),
              literal_pattern(text("7405")))}},
       "k=9090 k=7505 k=74",
       4,
       2},
      // The bytes past the end are no zeros to compare with.
      {"a guard byte of 00 past the end fails the guard too",
       "xxA1",
       {{rule(literal_pattern(text("A")), 1, hex("39 39"), hex("31 00"))}},
       "xxA1",
       0,
       1},
      {"a guard of ?? alone holds where the patch position lies past the end",
       "xA",
       {{rule(literal_pattern(text("A")), 5, hex("39"), hex("??"))}},
       "xA",
       0,
       0},
      {"a limit patches the first matches that passed the guard",
       "a1 a2 a1 a1",
       {{rule(literal_pattern(text("a")), 1, hex("58"), literal_pattern(text("1")), 2)}},
       "aX a2 aX a1",
       2,
       1},
      {"a range: only matches that start inside it",
       "ABABABAB",
       {{rule(literal_pattern(text("A")), 1, hex("2E"))}, 2, 6},
       "ABA.A.AB",
       2,
       0},
      {"rules in order at each position: a later rule sees the earlier's write",
       "cat",
       {{rule(literal_pattern(text("c")), 0, hex("64")),
         rule(literal_pattern(text("d")), 1, hex("6F"))}},
       "dot",
       2,
       0},
      {"a write makes a match at a later position",
       "AXBB",
       {{rule(literal_pattern(text("A")), 1, hex("42")),
         rule(literal_pattern(text("BB")), 0, hex("43"))}},
       "ACCB",
       2,
       0},
      {"a write with a half-byte mask changes that half only",
       "\x12\x34",
       {{rule(hex("12"), 1, hex("A?"))}},
       "\x12\xA4",
       1,
       0},
  };
  for (const Example& example : examples) {
    SCOPED_TRACE(example.name);
    for (const auto& [window, step] : {std::pair<size_t, size_t>{0, 0}, {16, 3}}) {
      const Sizes sizes(window, step, 1);
      const Bytes file = text(example.file);
      const RuleReference expected = reference_rules(file, example.set);
      EXPECT_EQ(std::string(expected.after.begin(), expected.after.end()), example.after);
      EXPECT_EQ(expected.count, example.count);
      EXPECT_EQ(expected.skipped, example.skipped);
      check_all_modes(file, example.set);
    }
  }
}

Pattern random_masked(std::mt19937& random, size_t length, const Bytes& alphabet, bool masks) {
  Pattern out;
  for (size_t at = 0; at < length; ++at) {
    out.bytes.push_back(alphabet[random() % alphabet.size()]);
    const unsigned kind = masks ? random() % 6 : 0;
    out.mask.push_back(kind == 4 ? 0x00 : kind == 5 ? (random() % 2 ? 0xF0 : 0x0F) : 0xFF);
  }
  if (std::all_of(out.mask.begin(), out.mask.end(), [](uint8_t m) { return m == 0; })) {
    out.mask[0] = 0xFF;
  }
  return out;
}

// `rules` random rules; in sets large enough to hash, a third of the
// patterns are literal and 4 to 6 bytes long, a third 8 to 20 bytes of the
// file with a byte or a nibble left free past the first 4 or 8 (so that
// they fall in both tables, and they match), the others as in small sets:
// 1 to 4 bytes, masked, a sixth of them after 1 to 12 free bytes.
// Large sets of mostly literal patterns from the file that fix too few first
// bytes to be keyed by them: the first 7 of 11 to 20 free (early: keyed
// further on), or (sparse: keyed by a shape) the second and fifth of 6 to 8
// or one of the second to fourth of 8 to 20, or (late: keyed by a shape
// further on) the first 8 and the tenth and twelfth of 13 to 20. Keyed:
// large sets of the first two thirds' kinds alone, all in one hashed group.
enum class FewFixed { no, early, sparse, late, floating, keyed };

RuleSet random_set(std::mt19937& random, const Bytes& file, const Bytes& alphabet, size_t rules,
                   FewFixed few = FewFixed::no) {
  const bool early_free = few != FewFixed::no && few != FewFixed::keyed;
  const auto size = static_cast<int64_t>(file.size());
  RuleSet set;
  for (size_t number = 0; number < rules; ++number) {
    PatchRule made;
    const unsigned kind = rules <= 32                       ? 2
                          : few == FewFixed::keyed          ? random() % 2
                          : early_free && random() % 4 != 0 ? 1
                                                            : random() % 3;
    if (kind == 0) {
      made.pattern = random_masked(random, 4 + random() % 3, alphabet, false);
    } else if (kind == 1 && file.size() >= 20) {
      const bool gaps = few == FewFixed::sparse && random() % 2 == 0;
      // Floating: 1 to 60 free bytes, each rule's own count, then 6 to 12
      // fixed (as many as the file has).
      const size_t free = 1 + random() % 60;
      const size_t length = gaps                     ? 6 + random() % 3
                            : few == FewFixed::early ? 11 + random() % 10
                            : few == FewFixed::late  ? 13 + random() % 8
                            : few == FewFixed::floating
                                ? std::min(file.size(), free + 6 + random() % 7)
                                : 8 + random() % 13;
      const size_t place = random() % (file.size() - length + 1);
      made.pattern = literal_pattern(std::span(file).subspan(place, length));
      if (few == FewFixed::floating) {
        std::fill_n(made.pattern.mask.begin(), std::min(free, length - 1), uint8_t{0});
      } else if (gaps) {
        // No 4 fixed bytes in a row: found by the shape of those fixed.
        made.pattern.mask[1] = 0x00;
        made.pattern.mask[4] = random() % 2 == 0 ? 0x00 : 0xF0;
      } else if (few == FewFixed::sparse) {
        made.pattern.mask[1 + random() % 3] = random() % 2 == 0 ? 0x00 : 0x0F;
      } else if (early_free) {
        // At most one fixed byte among the first 8: found by keys further on.
        std::fill_n(made.pattern.mask.begin(), 7, uint8_t{0});
        if (random() % 2 == 0) made.pattern.mask[random() % 7] = 0x0F;
        if (few == FewFixed::late) {
          made.pattern.mask[7] = 0x00;
          made.pattern.mask[9] = 0x00;
          made.pattern.mask[11] = random() % 2 == 0 ? 0x00 : 0xF0;
        }
      } else if (random() % 2 == 0) {
        const size_t fixed = length > 8 && random() % 2 == 0 ? 8 : 4;
        const size_t free = fixed + random() % (length - fixed);
        made.pattern.mask[free] = random() % 2 == 0 ? 0x00 : 0xF0;
      }
    } else {
      made.pattern = random_masked(random, 1 + random() % 4, alphabet, true);
      if (random() % 6 == 0) {
        // Free bytes first: a group of buckets looks further on.
        const size_t free = 1 + random() % 12;
        made.pattern.bytes.insert(made.pattern.bytes.begin(), free, alphabet[0]);
        made.pattern.mask.insert(made.pattern.mask.begin(), free, uint8_t{0});
      }
    }
    const unsigned far = random() % 4;
    made.offset =
        far == 0 ? static_cast<int64_t>(random() % (size + 2)) : static_cast<int64_t>(random() % 6);
    made.write = random_masked(random, 1 + random() % 5, alphabet, random() % 2 == 0);
    for (uint8_t& mask : made.write.mask)
      if (random() % 5 == 0) mask = 0;
    if (random() % 3 == 0)
      made.expect = random_masked(random, made.write.bytes.size(), alphabet, true);
    if (random() % 4 == 0) made.max_matches = static_cast<int64_t>(random() % 5);
    set.rules.push_back(std::move(made));
  }
  if (random() % 4 == 0) {
    set.from = static_cast<int64_t>(random() % (size + 1));
    set.to = set.from + static_cast<int64_t>(random() % (size + 1));
  }
  return set;
}

// Sets of a few rules (each found on its own), of up to 32 (in buckets) and
// of more (those that allow it hashed, by keys at their start, further on,
// of a shape or at offsets of their own), on every search path.
TEST(RuleScan, AgreesWithTheReferenceOnRandomFiles) {
  std::mt19937 random(20261222);
  // Small alphabets match often; the last, with the large windows, seldom,
  // so that a vector's lanes hold a lone candidate.
  const std::vector<Bytes> alphabets = {
      text("AB"), text("ABC"), {0x41, 0x42, 0x4F, 0xF4}, text("abcdefghijklmnop")};
  const std::vector<ScanPath> paths = supported_paths();
  std::map<ScanPath, RuleScanTrace> reached;
  for (int round = 0; round < 300; ++round) {
    const Bytes& alphabet = alphabets[round % alphabets.size()];
    // Small files with small windows; every few rounds one several pages long.
    const size_t size = round % 10 == 0 ? 9000 + random() % 8000 : random() % 200;
    Bytes file(size);
    for (uint8_t& byte : file)
      byte = alphabet[random() % alphabet.size()];
    // Every other large set mostly of patterns that fix too few first bytes.
    constexpr std::array<FewFixed, 4> fews = {FewFixed::early, FewFixed::sparse, FewFixed::late,
                                              FewFixed::floating};
    const FewFixed few = round % 6 == 5    ? fews[round / 6 % fews.size()]
                         : round % 12 == 2 ? FewFixed::keyed
                                           : FewFixed::no;
    const size_t rules = round % 3 == 0        ? 1 + random() % 4
                         : round % 3 == 1      ? 5 + random() % 28
                         : few != FewFixed::no ? 60 + random() % 40
                                               : 33 + random() % 40;
    const RuleSet set = random_set(random, file, alphabet, rules, few);
    // The hashed rules in one table, in two, or as the sample has it, in
    // turn among the rounds of each size of set.
    const SeamSet tables_set(rule_candidates_testing_tables, round / 3 % 3);
    // Mostly small windows, whose steps end often; some large enough for
    // the vector loops of every path.
    const size_t window = round % 4 == 3 ? 128 + random() % 2048 : 8 + random() % 64;
    const Sizes sizes(window, 1 + random() % window, 1 + random() % 3);
    SCOPED_TRACE("round " + std::to_string(round) + ", size " + std::to_string(size) + ", window " +
                 std::to_string(window) + ", rules " + std::to_string(rules));
    for (const ScanPath path : paths) {
      SCOPED_TRACE(scan_path_name(path));
      const PathUsed used(path);
      // Every other round the modes' scans share the first one's plan, as
      // the files of a run do.
      RulePlan plan;
      const SeamSet plan_set(shared_plan, round % 2 == 0 ? &plan : nullptr);
      // Every mode on the best path; live, with a sink and dry on the others.
      check_all_modes(file, set,
                      path == paths.back() ? std::span(modes) : std::span(modes).first(3));
      if (HasFatalFailure()) return;
      RuleScanTrace& seen = reached[path];
      seen.needles += rule_scan_testing_trace.needles;
      seen.buckets += rule_scan_testing_trace.buckets;
      seen.hashed += rule_scan_testing_trace.hashed;
      seen.two_tables += rule_scan_testing_trace.two_tables;
      seen.later_keys += rule_scan_testing_trace.later_keys;
      seen.shaped_keys += rule_scan_testing_trace.shaped_keys;
      seen.later_shapes += rule_scan_testing_trace.later_shapes;
      seen.longer_keys += rule_scan_testing_trace.longer_keys;
      seen.floating_keys += rule_scan_testing_trace.floating_keys;
      seen.one_table += rule_scan_testing_trace.one_table;
      EXPECT_EQ(rule_scan_testing_trace.path, path);
    }
  }
  // Every filter took part on every path.
  for (const ScanPath path : paths) {
    EXPECT_GT(reached[path].needles, 0U) << scan_path_name(path);
    EXPECT_GT(reached[path].buckets, 0U) << scan_path_name(path);
    EXPECT_GT(reached[path].hashed, 0U) << scan_path_name(path);
    EXPECT_GT(reached[path].two_tables, 0U) << scan_path_name(path);
    EXPECT_LT(reached[path].two_tables, reached[path].hashed) << scan_path_name(path);
    EXPECT_GT(reached[path].later_keys, 0U) << scan_path_name(path);
    EXPECT_GT(reached[path].shaped_keys, 0U) << scan_path_name(path);
    EXPECT_GT(reached[path].later_shapes, 0U) << scan_path_name(path);
    EXPECT_GT(reached[path].longer_keys, 0U) << scan_path_name(path);
    EXPECT_GT(reached[path].floating_keys, 0U) << scan_path_name(path);
    EXPECT_GT(reached[path].one_table, 0U) << scan_path_name(path);
  }
}

// One match alone in a file at each place, so that it falls in every lane of
// every path's vectors and at the ends of their loops: found one rule at a
// time, in buckets and hashed (with keys at the start, or floating, after up
// to 39 free bytes).
TEST(RuleScan, ALoneMatchInEveryLane) {
  std::mt19937 random(866);
  const std::vector<ScanPath> paths = supported_paths();
  for (const auto& [rules, floating] :
       {std::pair(size_t{1}, false), std::pair(size_t{3}, false), std::pair(size_t{10}, false),
        std::pair(size_t{40}, false), std::pair(size_t{40}, true)}) {
    RuleSet set;
    for (size_t number = 0; number < rules; ++number) {
      // Floating: the rule's number of free bytes first, up to 39.
      const size_t free = floating ? number : 0;
      Bytes letters(4 + random() % 3);
      for (uint8_t& byte : letters)
        byte = static_cast<uint8_t>('a' + random() % 16);
      Pattern pattern = literal_pattern(Bytes(free, 'z'));
      pattern.bytes.insert(pattern.bytes.end(), letters.begin(), letters.end());
      pattern.mask.assign(free, 0);
      pattern.mask.resize(pattern.bytes.size(), mask_fixed);
      set.rules.push_back(rule(pattern, 1, hex("58")));
    }
    for (const size_t chosen : {size_t{0}, rules / 2, rules - 1}) {
      const Bytes& pattern = set.rules[chosen].pattern.bytes;
      for (size_t place = 0; place + pattern.size() <= 150; ++place) {
        Bytes file(150, 'z');
        std::copy(pattern.begin(), pattern.end(), file.begin() + static_cast<ptrdiff_t>(place));
        SCOPED_TRACE(std::to_string(rules) + " rules, rule " + std::to_string(chosen) + " at " +
                     std::to_string(place));
        for (const ScanPath path : paths) {
          SCOPED_TRACE(scan_path_name(path));
          const PathUsed used(path);
          const RuleRun run = scan_with(file, set, modes[0]);
          ASSERT_EQ(run.outcome.scan.count, 1);
          ASSERT_EQ(run.after[place + 1], 'X');
          ASSERT_EQ(rule_scan_testing_trace.floating_keys, floating ? 1U : 0U);
        }
      }
    }
  }
}

// A hashed set (patterns of 4 to 12 bytes, in one table and in two) with
// one match alone after stretches without any, in windows so small that
// each move of the window follows a search of fewer positions than one look
// of the filter takes: what it saw before a move never stands for what the
// window holds after.
TEST(RuleScan, HashedMatchesAfterTheWindowMoves) {
  std::mt19937 random(1866);
  RuleSet set;
  for (size_t number = 0; number < 40; ++number) {
    Bytes pattern(number % 2 == 0 ? 4 + random() % 3 : 8 + random() % 5);
    for (uint8_t& byte : pattern)
      byte = static_cast<uint8_t>('a' + random() % 16);
    set.rules.push_back(rule(literal_pattern(pattern), 1, hex("58")));
  }
  const std::vector<ScanPath> paths = supported_paths();
  for (const size_t tables : {size_t{1}, size_t{2}}) {
    const SeamSet tables_set(rule_candidates_testing_tables, tables);
    for (const size_t window : {size_t{52}, size_t{60}, size_t{90}}) {
      const Sizes sizes(window, window, 1);
      for (const size_t chosen : {size_t{0}, size_t{1}, size_t{39}}) {
        const Bytes& pattern = set.rules[chosen].pattern.bytes;
        for (size_t place = 0; place + pattern.size() <= 400; place += 3) {
          Bytes file(400, 'z');
          std::copy(pattern.begin(), pattern.end(), file.begin() + static_cast<ptrdiff_t>(place));
          SCOPED_TRACE(std::to_string(tables) + " tables, window " + std::to_string(window) +
                       ", rule " + std::to_string(chosen) + " at " + std::to_string(place));
          for (const ScanPath path : paths) {
            const PathUsed used(path);
            const RuleRun run = scan_with(file, set, modes[0]);
            ASSERT_EQ(run.outcome.scan.count, 1) << scan_path_name(path);
            ASSERT_EQ(run.after[place + 1], 'X') << scan_path_name(path);
          }
        }
      }
    }
  }
}

// The pattern of `letters` with the bytes at `free` free.
Pattern with_free(const std::string& letters, std::initializer_list<size_t> free) {
  Pattern pattern = literal_pattern(text(letters));
  for (const size_t at : free)
    pattern.mask[at] = 0;
  return pattern;
}

// The pattern of `letters` with its first 7 bytes free.
Pattern seven_free(const std::string& letters) {
  return with_free(letters, {0, 1, 2, 3, 4, 5, 6});
}

// The pattern of `letters` with its first 20 bytes free.
Pattern far_free(const std::string& letters) {
  Pattern pattern = literal_pattern(text(letters));
  std::fill_n(pattern.mask.begin(), 20, uint8_t{0});
  return pattern;
}

// The bytes free in a pattern keyed by a shape further on: the ninth,
// eleventh and thirteenth fixed.
constexpr std::initializer_list<size_t> late_free = {0, 1, 2, 3, 4, 5, 6, 7, 9, 11};

// The keys by which a hashed rule is found: its first bytes, 4 or more in a
// row further on, or a shape's further on (or far on: the first 20 bytes
// free), or 4 or more in a row at an offset of each rule's own.
enum class KeyKind { start, later, later_shape, far_shape, floating };

// The pattern of `letters` with its first `free` bytes free.
Pattern first_free(const std::string& letters, size_t free) {
  Pattern pattern = literal_pattern(text(letters));
  std::fill_n(pattern.mask.begin(), free, uint8_t{0});
  return pattern;
}

// 38 rules that no file of these tests holds, beside those a test tries, so
// that the set is hashed: of 6 letters, or (later) of 11 bytes, the first 7
// free, keyed from the eighth, or (later_shape) of 13, those of late_free
// free, or (far_shape) of 23, the first 20 free, or (floating) of 6 letters
// after 9 to 46 free bytes, a count each.
std::vector<PatchRule> unmatched_rules(KeyKind keys = KeyKind::start) {
  std::vector<PatchRule> rules;
  for (size_t number = 0; number < 38; ++number) {
    const char one = static_cast<char>('a' + number % 26);
    const char other = static_cast<char>('a' + number / 26);
    const std::string letters = {'q', 'r', one, other, 'q', 'r'};
    const Pattern pattern = keys == KeyKind::start   ? literal_pattern(text(letters))
                            : keys == KeyKind::later ? seven_free("......." + letters.substr(2))
                            : keys == KeyKind::later_shape
                                ? with_free("........z." + std::string{one, '.', other}, late_free)
                            : keys == KeyKind::far_shape
                                ? far_free(std::string(20, '.') + std::string{'z', one, other})
                                : first_free(std::string(9 + number, '.') + letters, 9 + number);
    rules.push_back(rule(pattern, 0, hex("58")));
  }
  return rules;
}

// `count` rules of 3 bytes, "Q" and two letters of their number, that no
// file of these tests holds: with a few more, too many for a group each and
// too few to hash, they go to buckets.
std::vector<PatchRule> unmatched_bucket_rules(size_t count) {
  std::vector<PatchRule> rules;
  for (size_t number = 0; number < count; ++number) {
    const std::string letters = {'Q', static_cast<char>('a' + number % 26),
                                 static_cast<char>('a' + number / 26)};
    rules.push_back(rule(literal_pattern(text(letters)), 0, hex("21")));
  }
  return rules;
}

// A pattern of each length up to 24 before a copy of it with one byte
// changed, each byte in turn: the copy matches nowhere, however the
// pattern's first and last words cover it. Alone (one rule), among others
// hashed in one table and in two, and among others in buckets (which look
// at three bytes of a pattern and leave the rest to those words).
TEST(RuleScan, ACopyWithOneByteChangedIsNoMatch) {
  const std::vector<ScanPath> paths = supported_paths();
  struct Plan {
    const char* name;
    size_t tables;
    std::vector<PatchRule> others;
    bool buckets;
  };
  const std::vector<Plan> plans = {{"alone", 0, {}, false},
                                   {"one table", 1, unmatched_rules(), false},
                                   {"two tables", 2, unmatched_rules(), false},
                                   {"buckets", 0, unmatched_bucket_rules(19), true}};
  for (size_t length = 1; length <= 24; ++length) {
    Bytes pattern(length);
    for (size_t at = 0; at < length; ++at)
      pattern[at] = static_cast<uint8_t>('a' + at);
    for (const Plan& plan : plans) {
      const SeamSet tables_set(rule_candidates_testing_tables, plan.tables);
      RuleSet set;
      set.rules = plan.others;
      set.rules.push_back(rule(literal_pattern(pattern), 0, hex("2A")));
      for (size_t changed = 0; changed < length; ++changed) {
        Bytes file = text("..");
        file.insert(file.end(), pattern.begin(), pattern.end());
        file.push_back('.');
        Bytes copy = pattern;
        copy[changed] = '#';
        file.insert(file.end(), copy.begin(), copy.end());
        file.insert(file.end(), 30, '.');
        SCOPED_TRACE("length " + std::to_string(length) + ", byte " + std::to_string(changed) +
                     ", " + plan.name);
        for (const ScanPath path : paths) {
          const PathUsed used(path);
          const RuleRun run = scan_with(file, set, modes[0]);
          ASSERT_EQ(run.outcome.scan.count, 1) << scan_path_name(path);
          ASSERT_EQ(run.after[2], '*') << scan_path_name(path);
          ASSERT_EQ(run.after[length + 3], copy[0]) << scan_path_name(path);
          if (plan.buckets) {
            ASSERT_EQ(rule_scan_testing_trace.buckets, 1U);
            ASSERT_EQ(rule_scan_testing_trace.needles + rule_scan_testing_trace.hashed, 0U);
          }
        }
      }
    }
  }
}

// Two rules of one bucket that match at one position, the rule fixing fewer
// bytes sorted before the other in the bucket (its free byte first): they
// are tried in their order all the same, the second's write standing.
TEST(RuleScan, RulesOfOneBucketAtOnePositionInTheirOrder) {
  const Bytes file = text("..abc....abc..");
  for (const bool fixed_first : {true, false}) {
    RuleSet set;
    set.rules = unmatched_bucket_rules(18);
    const Pattern fixed = literal_pattern(text("abc"));
    Pattern free_last = fixed;
    free_last.mask[2] = mask_any;
    set.rules.insert(set.rules.begin() + 5, rule(fixed_first ? fixed : free_last, 3, hex("58")));
    set.rules.insert(set.rules.begin() + 6, rule(fixed_first ? free_last : fixed, 3, hex("59")));
    SCOPED_TRACE(fixed_first ? "all fixed first" : "a free byte first");
    for (const ScanPath path : supported_paths()) {
      SCOPED_TRACE(scan_path_name(path));
      const PathUsed used(path);
      check_all_modes(file, set, std::span(modes).first(1));
      EXPECT_EQ(scan_with(file, set, modes[0]).after, text("..abcY...abcY."));
      EXPECT_EQ(rule_scan_testing_trace.buckets, 1U);
      EXPECT_EQ(rule_scan_testing_trace.needles + rule_scan_testing_trace.hashed, 0U);
    }
  }
}

// A hashed group's search looks at 64 positions at a time and answers the
// next candidate from what it saw while it can. A match on the last of the
// 64 positions, after one further in: the position after the block is
// searched again, and a match a few bytes past the block, before the first
// one's place from the block's start, is found.
TEST(RuleScan, AHashedMatchJustPastTheBlockSearched) {
  for (const size_t first : {size_t{8}, size_t{20}, size_t{50}}) {
    for (size_t third = 67; third < 64 + first; third += 3) {
      Bytes file(200, '.');
      for (const size_t at : {first, size_t{63}, third}) {
        const Bytes key = text("abcd");
        std::copy(key.begin(), key.end(), file.begin() + static_cast<ptrdiff_t>(at));
      }
      RuleSet set;
      set.rules = unmatched_rules();
      set.rules.push_back(rule(literal_pattern(text("abcd")), 1, hex("58")));
      SCOPED_TRACE("matches at " + std::to_string(first) + ", 63 and " + std::to_string(third));
      for (const ScanPath path : supported_paths()) {
        SCOPED_TRACE(scan_path_name(path));
        const PathUsed used(path);
        check_all_modes(file, set, std::span(modes).first(1));
        const RuleRun run = scan_with(file, set, modes[0]);
        EXPECT_EQ(run.outcome.scan.count, 3);
        EXPECT_EQ(run.after[third + 1], 'X');
        EXPECT_EQ(rule_scan_testing_trace.hashed, 1U);
        EXPECT_EQ(rule_scan_testing_trace.needles + rule_scan_testing_trace.buckets, 0U);
      }
      if (HasFailure()) return;
    }
  }
}

// Two hashed rules at one position, in their order: the one of the shorter
// key first, whose write unmakes the other's match; the one of the longer
// key first, whose write then stands; and a write of the first that makes
// the second's match there, found by naming the rules after it anew; and
// two rules of one pattern writing one byte, the second's write standing.
// The second is the rule right after the first, or the last.
TEST(RuleScan, HashedRulesAtOnePositionInTheirOrder) {
  struct Case {
    const char* first;  // writes its code `first_at` bytes on from the match
    int64_t first_at;
    const char* first_code;
    const char* second;  // writes its code `second_at` bytes on from its match
    int64_t second_at;
    const char* second_code;
    const char* after;
    int64_t count;
  };
  constexpr std::array<Case, 4> cases = {{
      {"abcde", 0, "50", "abcdefghij", 0, "51", "..Pbcdefghij..", 1},
      {"abcdefghij", 0, "51", "abcde", 0, "50", "..Qbcdefghij..", 1},
      {"abcdefghij", 0, "50", "Pbcdefghij", 1, "51", "..PQcdefghij..", 2},
      {"abcdefghij", 10, "50", "abcdefghij", 10, "51", "..abcdefghijQ.", 1},  // one key
  }};
  const Bytes file = text("..abcdefghij..");
  // In one table or two; or floating, each pattern behind a free byte.
  for (const size_t tables : {size_t{1}, size_t{2}, size_t{0}}) {
    const SeamSet tables_set(rule_candidates_testing_tables, tables);
    const bool floating = tables == 0;
    const auto pattern = [floating](const char* letters) {
      return floating ? first_free(std::string(".") + letters, 1) : literal_pattern(text(letters));
    };
    // The second right after the first, or the last, other rules between.
    for (const bool adjacent : {false, true}) {
      for (const Case& one : cases) {
        RuleSet set;
        set.rules = unmatched_rules(floating ? KeyKind::floating : KeyKind::start);
        set.rules.insert(set.rules.begin() + 3,
                         rule(pattern(one.first), one.first_at + floating, hex(one.first_code)));
        const PatchRule second =
            rule(pattern(one.second), one.second_at + floating, hex(one.second_code));
        set.rules.insert(adjacent ? set.rules.begin() + 4 : set.rules.end(), second);
        SCOPED_TRACE(std::to_string(tables) + " tables, " + one.first + " then " + one.second +
                     (adjacent ? ", next" : ", last"));
        check_all_modes(file, set, std::span(modes).first(1));
        const RuleRun run = scan_with(file, set, modes[0]);
        EXPECT_EQ(run.outcome.scan.count, one.count);
        EXPECT_EQ(std::string(run.after.begin(), run.after.end()), one.after);
        EXPECT_EQ(rule_scan_testing_trace.two_tables, tables == 2 ? 1U : 0U);
        EXPECT_EQ(rule_scan_testing_trace.one_table, tables == 1 ? 1U : 0U);
        EXPECT_EQ(rule_scan_testing_trace.floating_keys, floating ? 1U : 0U);
      }
    }
  }
}

// Rules of every kind of key in one hashed group, their numbers mixed: keys
// at the start (8 bytes and 6), further on (from the eighth byte, 8 and 4;
// or none), of a shape (the first, third, fourth and sixth bytes) and of a
// shape further on (the ninth, eleventh and thirteenth bytes; or none), in
// up to six tables; matches of each, one at the file's end, where fewer
// bytes are held than a key's word.
TEST(RuleScan, HashedRulesOfEveryKindInOneGroup) {
  for (const auto& [with_later, with_later_shape] :
       {std::pair(true, true), std::pair(true, false), std::pair(false, true),
        std::pair(false, false)}) {
    SCOPED_TRACE(std::string(with_later ? "keys further on" : "none further on") +
                 (with_later_shape ? ", a shape further on" : ""));
    std::vector<PatchRule> rules = unmatched_rules();
    if (with_later) {
      const std::vector<PatchRule> later = unmatched_rules(KeyKind::later);
      rules.insert(rules.end(), later.begin(), later.end());
      rules.push_back(rule(seven_free("1234567LATE"), 2, hex("2A")));
      rules.push_back(rule(seven_free("1234567MIDDLEPA"), 3, hex("2A")));
    }
    if (with_later_shape) {
      const std::vector<PatchRule> later = unmatched_rules(KeyKind::later_shape);
      rules.insert(rules.end(), later.begin(), later.end());
      rules.push_back(rule(with_free("12345678L.T.E", late_free), 12, hex("2A")));
    }
    for (size_t number = 0; number < 38; ++number) {
      const std::string letters = {
          'q', '.', static_cast<char>('a' + number % 26), static_cast<char>('a' + number / 26),
          '.', 'r'};
      rules.push_back(rule(with_free(letters, {1, 4}), 0, hex("58")));
    }
    rules.push_back(rule(literal_pattern(text("START123")), 0, hex("2A")));
    rules.push_back(rule(literal_pattern(text("begin!")), 1, hex("2A")));
    rules.push_back(rule(with_free("S.ha.e", {1, 4}), 5, hex("2A")));
    std::shuffle(rules.begin(), rules.end(), std::mt19937(5));
    RuleSet set;
    set.rules = rules;
    const Bytes file =
        text("..START123..begin!..abcdefgLATE..ABCDEFGMIDDLEPA..abcdefghLxTyE..Sxhaqe..S_ha_e");
    for (const size_t tables : {size_t{0}, size_t{1}, size_t{2}}) {
      const SeamSet tables_set(rule_candidates_testing_tables, tables);
      SCOPED_TRACE("tables " + std::to_string(tables));
      for (const ScanPath path : supported_paths()) {
        SCOPED_TRACE(scan_path_name(path));
        const PathUsed used(path);
        check_all_modes(file, set, std::span(modes).first(2));
        const RuleRun run = scan_with(file, set, modes[0]);
        EXPECT_EQ(run.outcome.scan.count, 4 + (with_later ? 2 : 0) + (with_later_shape ? 1 : 0));
        EXPECT_EQ(run.after.back(), '*');
        EXPECT_EQ(rule_scan_testing_trace.hashed, 1U);
        EXPECT_EQ(rule_scan_testing_trace.later_keys, with_later ? 1U : 0U);
        EXPECT_EQ(rule_scan_testing_trace.shaped_keys, 1U);
        EXPECT_EQ(rule_scan_testing_trace.later_shapes, with_later_shape ? 1U : 0U);
        if (tables != 0) {
          EXPECT_EQ(rule_scan_testing_trace.two_tables, tables == 2 ? 1U : 0U);
        }
      }
    }
  }
}

// A hashed rule's write (of 'Z', just after its pattern) that makes a key
// where the filter saw none: the last byte of the second pattern's 8-byte
// key, at the position after the first match, or the first of a key further
// on. With the second pattern's first 7 bytes free, its key begins at the
// eighth: the write reaches 14 positions back; with a shape's key further
// on, 12; with one far on (the first 20 bytes free), 22; with a floating
// key after 30 free bytes, among others after up to 46, 31.
TEST(RuleScan, AWriteMakesAHashedKeyAhead) {
  struct Case {
    const char* file;
    const char* first;
    const char* second;  // the pattern the write completes
    size_t at;           // where it then matches and writes 'Y' (0: nowhere)
    int64_t count;       // the bytes changed
    KeyKind keys;        // the second's
  };
  // Where the file is long enough for the floating keys' reach (54), the
  // filter's search sees the keys, and a write changes what it saw: 24 bytes
  // on or fewer, its record of them is brought up to date; at the position
  // matched, the rules after are named anew, looking again at the keys that
  // the write changed.
  const std::string far_room(80, '.');
  const std::string near_key = "..Qabcd#wxyz" + far_room;
  constexpr std::array<Case, 8> cases = {{
      {"..Qabcdefg#....", "Qabcdefg", "abcdefg#", 0, 1, KeyKind::start},  // unmade by the write
      {"..Qabcdefg#....", "Qabcdefg", "abcdefgZ", 3, 2, KeyKind::start},
      {"..Qabcdefg#xyzuvw..", "Qabcdefg", "Zxyzuvw.", 10, 1, KeyKind::start},  // over the first
      {"..Q0123456789#....", "Q0123456789", "0123456789Z", 3, 2, KeyKind::later},
      {"..Q0123456789#wxyz..", "Q0123456789", "3456789Zwxy", 6, 2, KeyKind::later},
      {"..Q0123456789AB#....", "Q0123456789AB", "........8.A.Z", 3, 2, KeyKind::later_shape},
      {"..Qabcdefghijklmnopqrstuv#....", "Qabcdefghijklmnopqrstuv", "....................uvZ", 3, 2,
       KeyKind::far_shape},
      {"..Qabcdefghijklmnopqrstuvwxyz01234#wxyz..", "Qabcdefghijklmnopqrstuvwxyz01234",
       "..............................4Zwxy", 3, 2, KeyKind::floating},
  }};
  std::vector<Case> all(cases.begin(), cases.end());
  all.push_back({near_key.c_str(), "Qabcd", ".bcdZwx", 3, 2, KeyKind::floating});
  all.push_back({near_key.c_str(), "Qabcd", ".abcdZwx", 2, 2, KeyKind::floating});
  // The write changes the first byte of a key there, or the last of the
  // eight that its search read.
  all.push_back({near_key.c_str(), "Q", ".Zbcd#wx", 2, 2, KeyKind::floating});
  const std::string near_last = "..Qabcdefg#" + far_room;
  all.push_back({near_last.c_str(), "Qabcdefg", ".abcdefgZ", 2, 2, KeyKind::floating});
  const std::vector<ScanPath> paths = supported_paths();
  for (const Case& one : all) {
    for (const size_t tables : {size_t{0}, size_t{1}, size_t{2}}) {
      const SeamSet tables_set(rule_candidates_testing_tables, tables);
      RuleSet set;
      set.rules = unmatched_rules(one.keys);
      const auto first_offset = static_cast<int64_t>(std::strlen(one.first));
      set.rules.push_back(rule(literal_pattern(text(one.first)), first_offset, hex("5A")));
      const Pattern second = one.keys == KeyKind::start         ? literal_pattern(text(one.second))
                             : one.keys == KeyKind::later       ? seven_free(one.second)
                             : one.keys == KeyKind::later_shape ? with_free(one.second, late_free)
                             : one.keys == KeyKind::far_shape
                                 ? far_free(one.second)
                                 : first_free(one.second, std::strspn(one.second, "."));
      set.rules.push_back(rule(second, 0, hex("59")));
      SCOPED_TRACE(std::string(one.second) + ", tables " + std::to_string(tables));
      for (const ScanPath path : paths) {
        SCOPED_TRACE(scan_path_name(path));
        const PathUsed used(path);
        check_all_modes(text(one.file), set, std::span(modes).first(1));
        const RuleRun run = scan_with(text(one.file), set, modes[0]);
        EXPECT_EQ(run.outcome.scan.count, one.count);
        EXPECT_EQ(run.after[one.at], one.at == 0 ? '.' : 'Y');
        EXPECT_EQ(rule_scan_testing_trace.later_keys, one.keys == KeyKind::later ? 1U : 0U);
        const bool shaped = one.keys == KeyKind::later_shape || one.keys == KeyKind::far_shape;
        EXPECT_EQ(rule_scan_testing_trace.later_shapes, shaped ? 1U : 0U);
        EXPECT_EQ(rule_scan_testing_trace.floating_keys, one.keys == KeyKind::floating ? 1U : 0U);
      }
    }
  }
}

// A floating rule's write past the 64 positions its group's search last
// looked at, into the keys of positions in the next 64: the search saw
// those keys already, and must look again at what they make candidates of.
// The write lands on each byte in turn up to the end of those keys' reach,
// as the first byte of a key and as its last.
TEST(RuleScan, AFloatingWriteMakesAKeyInTheNextBlock) {
  const std::vector<ScanPath> paths = supported_paths();
  for (size_t write = 64; write < 120; ++write) {
    for (const bool key_ends : {false, true}) {
      // The first rule matches at 9 and writes 'Z' at `write`, completing
      // the second's key, 2 bytes after the position it matches at.
      const std::string before = key_ends ? "wxy" : "";
      const std::string after = key_ends ? "" : "wxy";
      const size_t at = write - before.size() - 2;
      const std::string file = std::string(10, '.') + "Q" +
                               std::string(write - 11 - before.size(), 'm') + before + "#" + after +
                               std::string(160, '.');
      RuleSet set;
      set.rules = unmatched_rules(KeyKind::floating);
      set.rules.push_back(rule(first_free(".Qmmm", 1), static_cast<int64_t>(write - 9), hex("5A")));
      set.rules.push_back(rule(first_free(".." + before + "Z" + after, 2), 0, hex("59")));
      SCOPED_TRACE("write at " + std::to_string(write) + (key_ends ? ", the key's last" : ""));
      for (const ScanPath path : paths) {
        SCOPED_TRACE(scan_path_name(path));
        const PathUsed used(path);
        const RuleRun run = scan_with(text(file), set, modes[0]);
        EXPECT_EQ(run.outcome.scan.count, 2);
        EXPECT_EQ(run.after[at], 'Y');
        EXPECT_EQ(rule_scan_testing_trace.floating_keys, 1U);
      }
    }
  }
}

// A write that makes a floating rule's key before the floating group's
// candidate, which its search found far on: the search looks again at the
// positions the write reached, all their keys, though it saw a whole block
// of 64 positions last, further on.
TEST(RuleScan, AWriteMakesAFloatingKeyBehindTheSearch) {
  const std::string file =
      std::string(10, '.') + "Qmmm#wxy" + std::string(290, '.') + "abcd" + std::string(200, '.');
  RuleSet set;
  set.rules = unmatched_rules(KeyKind::floating);
  // The first, of one byte, no hash takes: a group of its own.
  set.rules.push_back(rule(literal_pattern(text("Q")), 4, hex("5A")));
  set.rules.push_back(rule(first_free("..Zwxy", 2), 0, hex("59")));
  set.rules.push_back(rule(first_free("...abcd", 3), 0, hex("58")));
  for (const ScanPath path : supported_paths()) {
    SCOPED_TRACE(scan_path_name(path));
    const PathUsed used(path);
    check_all_modes(text(file), set, std::span(modes).first(1));
    const RuleRun run = scan_with(text(file), set, modes[0]);
    EXPECT_EQ(run.outcome.scan.count, 3);
    EXPECT_EQ(run.after[12], 'Y');
    EXPECT_EQ(run.after[305], 'X');
    EXPECT_EQ(rule_scan_testing_trace.floating_keys, 1U);
    EXPECT_EQ(rule_scan_testing_trace.needles, 1U);
  }
}

// Rules in buckets whose first 5 to 7 bytes are free, then 3 to 5 fixed
// (some ending before the bytes the buckets look at do), writing bytes that
// make and unmake matches: the buckets look at bytes further on, and find
// every match, at the ends of small windows and of the file too. Every
// other round half the rules have their first 12 bytes free instead and
// the others none: two groups of buckets, each looking where its rules fix
// bytes.
TEST(RuleScan, BucketsOfRulesWithFreeFirstBytes) {
  std::mt19937 random(866);
  const Bytes alphabet = text("abcdefghijklmnopqrstuvwxyz");
  for (int round = 0; round < 40; ++round) {
    Bytes file(300 + random() % 2000);
    for (uint8_t& byte : file)
      byte = alphabet[random() % alphabet.size()];
    RuleSet set;
    for (size_t number = 0; number < 20; ++number) {
      const bool apart = round % 2 == 1;
      const size_t free = apart ? (number % 2 == 0 ? 0 : 12) : 5 + random() % 3;
      const size_t fixed = 3 + random() % 3;
      const size_t place = random() % (file.size() - free - fixed);
      Pattern pattern = literal_pattern(std::span(file).subspan(place, free + fixed));
      std::fill_n(pattern.mask.begin(), free, uint8_t{0});
      const Pattern write = random_masked(random, 1 + random() % 2, alphabet, true);
      set.rules.push_back(rule(pattern, static_cast<int64_t>(random() % (free + fixed)), write));
    }
    const size_t window = 16 + random() % 64;
    const Sizes sizes(window, 1 + random() % window, 1 + random() % 3);
    SCOPED_TRACE("round " + std::to_string(round));
    for (const ScanPath path : supported_paths()) {
      SCOPED_TRACE(scan_path_name(path));
      const PathUsed used(path);
      check_all_modes(file, set, std::span(modes).first(2));
      if (HasFatalFailure()) return;
      EXPECT_EQ(rule_scan_testing_trace.buckets, round % 2 == 1 ? 2U : 1U);
      EXPECT_EQ(rule_scan_testing_trace.buckets_further_on, 1U);
    }
  }
}

// 150 rules of one key (their first 8 bytes alike), more than one look at a
// key's rules compares at a time: each found where it is, in order.
TEST(RuleScan, ManyRulesOfOneKey) {
  RuleSet set;
  Bytes file;
  for (size_t number = 0; number < 150; ++number) {
    const std::string tail = {static_cast<char>('a' + number % 26),
                              static_cast<char>('a' + number / 26)};
    set.rules.push_back(rule(literal_pattern(text("samekey:" + tail)), 8, hex("5?")));
    const Bytes line = text("samekey:" + tail + "..");
    // Every third rule's pattern is in the file, the last one first.
    if (number % 3 == 0) file.insert(file.begin(), line.begin(), line.end());
  }
  const std::vector<ScanPath> paths = supported_paths();
  for (const size_t tables : {size_t{0}, size_t{1}}) {
    const SeamSet tables_set(rule_candidates_testing_tables, tables);
    for (const ScanPath path : paths) {
      SCOPED_TRACE(scan_path_name(path));
      const PathUsed used(path);
      check_all_modes(file, set, std::span(modes).first(1));
      EXPECT_EQ(rule_scan_testing_trace.hashed, 1U);
    }
  }
}

// Rules that reach their limits early (hashed, or in buckets), among one
// that patches to the end: once most are done, the rest are grouped anew,
// and what each patches stays as the model has it, in every mode, in
// windows and steps small enough that the regrouping falls between writes
// still pending.
TEST(RuleScan, RulesAtTheirLimitsAreGroupedAnew) {
  for (const size_t limited : {size_t{40}, size_t{20}}) {
    RuleSet set;
    Bytes file;
    for (size_t number = 0; number < limited; ++number) {
      const std::string letters = {
          'k', 'e', 'y', static_cast<char>('a' + number % 26), static_cast<char>('a' + number / 26),
          '-', '-', '-'};
      PatchRule once = rule(literal_pattern(text(letters)), 1, hex("21"));
      once.max_matches = 1 + static_cast<int64_t>(number % 2);
      set.rules.push_back(once);
      for (size_t copy = 0; copy < 3; ++copy) {
        const Bytes line = text(letters + "..");
        file.insert(file.end(), line.begin(), line.end());
      }
    }
    // Every rule's copies first, then a stretch where only the last matches.
    for (size_t at = 0; at < 400; ++at) {
      const Bytes piece = text("xAB.");
      file.insert(file.end(), piece.begin(), piece.end());
    }
    set.rules.insert(set.rules.begin() + 5, rule(literal_pattern(text("AB.")), 2, hex("2B")));
    SCOPED_TRACE(std::to_string(limited) + " rules with limits");
    const Sizes sizes(96, 24, 1);
    for (const ScanPath path : supported_paths()) {
      SCOPED_TRACE(scan_path_name(path));
      const PathUsed used(path);
      check_all_modes(file, set);
      EXPECT_GE(rule_scan_testing_trace.regroups, 1U);
    }
  }
}

// A plan made on one file serves the files after it, whose bytes would have
// chosen other filters: the first holds only the rules' longer keys (two
// tables), the second only their shorter ones, and the rules have limits
// that each file's scan counts from the start.
TEST(RuleScan, APlanServesTheFilesAfterTheFirst) {
  RuleSet set;
  Bytes longer_keys;
  Bytes shorter_keys;
  for (size_t number = 0; number < 40; ++number) {
    const std::string name = {static_cast<char>('a' + number % 26),
                              static_cast<char>('a' + number / 26)};
    const bool is_long = number % 2 == 0;
    const std::string letters = is_long ? "long:" + name + "key" : "sh" + name + "rt";
    PatchRule made = rule(literal_pattern(text(letters)), 0, hex("2A"));
    made.max_matches = 1 + static_cast<int64_t>(number % 3);
    set.rules.push_back(made);
    for (size_t copy = 0; copy < 2; ++copy) {
      const Bytes line = text(letters + "..");
      Bytes& file = is_long ? longer_keys : shorter_keys;
      file.insert(file.end(), line.begin(), line.end());
    }
  }
  for (const ScanPath path : supported_paths()) {
    SCOPED_TRACE(scan_path_name(path));
    const PathUsed used(path);
    RulePlan plan;
    const SeamSet plan_set(shared_plan, &plan);
    const RuleCandidates* made = nullptr;  // the first scan's plan, taken by every later one
    for (const Bytes* file : {&longer_keys, &shorter_keys, &longer_keys}) {
      check_all_modes(*file, set, std::span(modes).first(3));
      ASSERT_TRUE(plan.candidates);
      if (made == nullptr) made = plan.candidates.get();
      EXPECT_EQ(plan.candidates.get(), made);
    }
  }
}

// A plan serves only scans of the rule set it was made for: a scan of a set
// with one more rule finds that rule too, and one of a set with an invalid
// rule refuses it, as without a plan.
TEST(RuleScan, APlanIsTakenOnlyForItsOwnSet) {
  RuleSet first;
  first.rules = unmatched_rules();
  first.rules.push_back(rule(literal_pattern(text("abcdef")), 0, hex("2A")));
  RuleSet more = first;
  more.rules.push_back(rule(literal_pattern(text("uvwxyz")), 0, hex("2A")));
  RuleSet invalid = first;
  invalid.rules.push_back(rule(literal_pattern(text("uvwxyz")), -1, hex("2A")));
  const Bytes file = text("..abcdef..uvwxyz..");
  RulePlan plan;
  const SeamSet plan_set(shared_plan, &plan);
  EXPECT_EQ(scan_with(file, first, modes[0]).outcome.scan.count, 1);
  EXPECT_EQ(scan_with(file, more, modes[0]).outcome.scan.count, 2);
  EXPECT_EQ(scan_with(file, invalid, modes[0]).outcome.scan.end, ScanEnd::scan_fault);
}

std::vector<std::pair<int64_t, int64_t>> progress_seen;
void record_progress(void*, int64_t position, int64_t size) {
  progress_seen.emplace_back(position, size);
}

// Between the window's steps the scan tells how far it is: positions that
// only grow, inside the file, with the file's size; steps shorter than the
// longest pattern, some of which visit nothing, tell nothing.
TEST(RuleScan, ReportsProgressBetweenSteps) {
  Bytes file;
  for (size_t at = 0; at < 100; ++at) {
    const Bytes piece = text("xAB");
    file.insert(file.end(), piece.begin(), piece.end());
  }
  const RuleSet set{{rule(literal_pattern(text("AB")), 1, hex("43")),
                     rule(literal_pattern(text("a pattern held nowhere")), 0, hex("43"))}};
  const Sizes sizes(96, 4, 1);
  progress_seen.clear();
  ScanControl control;
  control.progress = record_progress;
  const RuleOutcome outcome = scan_rules(memory_file(file), set, control);
  EXPECT_EQ(outcome.scan.count, 100);
  ASSERT_GE(progress_seen.size(), 4U);
  for (size_t at = 0; at < progress_seen.size(); ++at) {
    EXPECT_EQ(progress_seen[at].second, 300);
    EXPECT_GT(progress_seen[at].first, at == 0 ? 0 : progress_seen[at - 1].first);
    EXPECT_LT(progress_seen[at].first, 300);
  }
}

TEST(RuleScan, ManyChangesFillSeveralBatches) {
  // Every position matches and writes three bytes: far more changes than
  // one batch holds, many of them to bytes written before. Or every position
  // writes two bytes from itself on, the next position matching again and
  // writing the second once more: a batch handed over at a match holds no
  // byte that the next position writes.
  const Bytes file(100000, 'A');
  const Sizes sizes(0, 0, 0);
  for (const RuleSet& set : {RuleSet{{rule(literal_pattern(text("A")), 2, hex("41 42 41"))}},
                             RuleSet{{rule(hex("4?"), 0, hex("42 43"))}}}) {
    check_all_modes(file, set);
  }
}

TEST(RuleScan, FaultsAndRefusals) {
  const Bytes file = text("xxAxxAxx");
  // A rule that is not well formed is refused before anything is read.
  RuleSet bad{{rule(hex("??"), 0, hex("42"))}};
  EXPECT_EQ(scan_with(file, bad, modes[0]).outcome.scan.error, EINVAL);
  bad.rules[0] = rule(literal_pattern(text("A")), 0, hex("42"), hex("41 41"));
  EXPECT_EQ(scan_with(file, bad, modes[0]).outcome.scan.end, ScanEnd::scan_fault);

  // A refusing sink: a fault, and nothing of the refused batch in the file.
  const int fd = memory_file(file);
  Recorder recorder;
  recorder.refuse_after = 0;
  ScanControl control;
  control.sink = {record, &recorder, nullptr};
  const RuleSet set{{rule(literal_pattern(text("A")), 1, hex("42"))}};
  const RuleOutcome refused = scan_rules(dup(fd), set, control);
  EXPECT_EQ(refused.scan.end, ScanEnd::scan_fault);
  EXPECT_EQ(file_bytes(fd), file);
  close(fd);

  // A file open for reading only faults when it must write, not in a dry run.
  char name[] = "/tmp/rule-scan-XXXXXX";
  const int made = mkstemp(name);
  ASSERT_GE(made, 0);
  ASSERT_TRUE(pwrite_all(made, file, 0));
  close(made);
  EXPECT_EQ(scan_rules(open(name, O_RDONLY), set).scan.end, ScanEnd::scan_fault);
  ScanControl dry;
  dry.dry_run = true;
  EXPECT_EQ(scan_rules(open(name, O_RDONLY), set, dry).scan.count, 2);
  unlink(name);
}

TEST(RuleScan, DryRunPagesFailWithoutATemporaryFolder) {
  // Writes far ahead of a small window crowd the pages; a dry run puts them
  // in a temporary file, which cannot be made here.
  Bytes file(40000, 'A');
  const RuleSet set{{rule(literal_pattern(text("A")), 20000, hex("42"))}};
  const Sizes sizes(64, 16, 1);
  const char* saved = std::getenv("TMPDIR");
  const std::string kept = saved != nullptr ? saved : "";
  setenv("TMPDIR", "/nonexistent-folder", 1);
  const RuleRun run = scan_with(file, set, modes[2]);
  if (saved != nullptr) {
    setenv("TMPDIR", kept.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  EXPECT_EQ(run.outcome.scan.end, ScanEnd::scan_fault);
  EXPECT_EQ(run.outcome.scan.error, ENOENT);
  // With a folder, the same dry run counts what the live one does.
  check_all_modes(file, set);
}

TEST(RuleScan, StopLeavesExactlyTheCountedReplacements) {
  // Writes far ahead are in pages when the stop comes: they reach the file
  // with the rest, so that the file holds every counted replacement.
  Bytes file(30000, 'A');
  for (size_t at = 0; at < file.size(); at += 2)
    file[at] = 'B';
  const RuleSet set{{rule(literal_pattern(text("A")), 9000, hex("43 43"))}};
  const Sizes sizes(256, 64, 4);
  static volatile std::sig_atomic_t stop = SIGINT;
  for (const Mode& mode : {modes[0], modes[1]}) {
    SCOPED_TRACE(mode.name);
    const RuleRun run = scan_with(file, set, mode, &stop);
    ASSERT_EQ(run.outcome.scan.end, ScanEnd::scan_stopped);
    int64_t changed = 0;
    for (size_t at = 0; at < file.size(); ++at)
      changed += run.after[at] != file[at];
    EXPECT_GT(run.outcome.scan.count, 0);
    // Every counted replacement changed a byte here (each writes 'C' over
    // 'A' or 'B' once or twice): the file holds no more and no fewer.
    const std::set<int64_t> offsets = [&run] {
      std::set<int64_t> out;
      for (const ScanChange& change : run.recorder.changes)
        out.insert(change.offset);
      return out;
    }();
    if (mode.sink) {
      EXPECT_EQ(static_cast<int64_t>(run.recorder.changes.size()), run.outcome.scan.count);
      EXPECT_EQ(static_cast<int64_t>(offsets.size()), changed);
    }
  }
}

}  // namespace

namespace {

// A sink that truncates the file while it takes its first batch.
struct Shrinker {
  Recorder recorder;
  int64_t to = 0;
};

bool shrink_then_record(void* context, std::span<const ScanChange> batch) {
  auto& shrinker = *static_cast<Shrinker*>(context);
  if (shrinker.recorder.batches == 0) {
    EXPECT_EQ(ftruncate(shrinker.recorder.fd, shrinker.to), 0);
  }
  return record(&shrinker.recorder, batch);
}

TEST(RuleScan, FileThatShrinksDuringTheScanNeverGrowsBack) {
  // The first batch is taken when the record is full, in the middle of a
  // window that holds the whole file: the bytes read past the new end must
  // not be written back, nor counted.
  const Bytes file(200000, 'A');
  const RuleSet set{{rule(literal_pattern(text("A")), 3, hex("42 42"))}};
  const int fd = memory_file(file);
  Shrinker shrinker;
  shrinker.recorder.fd = -1;
  shrinker.to = 100000;
  ScanControl control;
  control.sink = {shrink_then_record, &shrinker, nullptr};
  shrinker.recorder.fd = fd;
  shrinker.recorder.original = file;
  const RuleOutcome outcome = scan_rules(dup(fd), set, control);
  EXPECT_EQ(outcome.scan.end, ScanEnd::scan_eof);
  EXPECT_EQ(lseek(fd, 0, SEEK_END), 100000);
  // Counted: what the sink took inside the file as it is now.
  EXPECT_EQ(outcome.scan.count,
            std::count_if(shrinker.recorder.changes.begin(), shrinker.recorder.changes.end(),
                          [](const ScanChange& change) { return change.offset < 100000; }));
  EXPECT_GT(outcome.scan.count, 0);
  close(fd);
}

// A progress callback that truncates the file once the scan has reached
// `after`, as another process might between two steps of the read.
struct Truncator {
  int fd = -1;
  int64_t after = 0;
  int64_t to = 0;
  bool done = false;
};

void truncate_on_progress(void* context, int64_t position, int64_t) {
  auto& truncator = *static_cast<Truncator*>(context);
  if (truncator.done || position < truncator.after) return;
  truncator.done = true;
  EXPECT_EQ(ftruncate(truncator.fd, truncator.to), 0);
}

// The file shrinks between two steps of the read: below the bytes held, with
// the window's own writes pending past the new end; below the bytes held,
// with writes that landed in the pages ahead and were laid over the window
// since; ahead of the bytes held, so that a later read falls short; and just
// after the window moved, one byte written before the move still pending
// past the new end. In every mode the file keeps its new size and holds
// below it what the reference makes of the bytes there; the bytes past it
// that were pending are neither counted nor handed over.
TEST(RuleScan, FileThatShrinksBetweenStepsIsNotWrittenPastItsEnd) {
  struct Case {
    const char* name;
    Bytes file;
    RuleSet set;
    int64_t after;  // the position the scan reports before the file shrinks
    int64_t to;     // the new size
    // Changes below here are counted: those below the new size, and those
    // handed over and written before the file shrank.
    int64_t counted;
  };
  Bytes far_file(1000, 'x');
  std::fill_n(far_file.begin(), 64, 'A');
  // A window of 256 visits 255 positions of these (the longest pattern is
  // 2 bytes long), the last of which writes the 256th.
  Bytes tail_file(600, 'x');
  std::fill_n(tail_file.begin(), 256, 'A');
  const std::vector<Case> cases = {
      {"below the bytes held, the window's writes pending",
       Bytes(4000, 'A'),
       {{rule(literal_pattern(text("A")), 0, hex("42"))}},
       1,
       32,
       32},
      {"below the bytes held, writes of the pages ahead laid over",
       far_file,
       {{rule(literal_pattern(text("A")), 300, hex("42"))}},
       320,
       310,
       310},
      {"ahead of the bytes held",
       Bytes(4000, 'A'),
       {{rule(literal_pattern(text("A")), 2, hex("42 42"))}},
       1,
       1000,
       1000},
      {"after the window moved, a write past the last position visited still pending",
       tail_file,
       {{rule(literal_pattern(text("A")), 1, hex("42")),
         rule(literal_pattern(text("zz")), 0, hex("42"))}},
       255,
       200,
       255},
  };
  const Sizes sizes(256, 64, 1);
  for (const Case& one : cases) {
    SCOPED_TRACE(one.name);
    const RuleReference full = reference_rules(one.file, one.set);
    std::vector<ScanChange> kept;
    for (const ScanChange& change : full.changes)
      if (change.offset < one.counted) kept.push_back(change);
    for (const Mode& mode : modes) {
      SCOPED_TRACE(mode.name);
      const int fd = memory_file(one.file);
      Truncator truncator{fd, one.after, one.to};
      Recorder recorder;
      recorder.fd = mode.dry_run ? -1 : fd;
      recorder.original = one.file;
      ScanControl control;
      control.dry_run = mode.dry_run;
      control.progress = truncate_on_progress;
      control.progress_context = &truncator;
      if (mode.sink) control.sink = {record, &recorder, mode.late ? durable : nullptr};
      const RuleOutcome outcome = scan_rules(dup(fd), one.set, control);
      const Bytes after = file_bytes(fd);
      close(fd);
      ASSERT_TRUE(truncator.done);
      EXPECT_EQ(outcome.scan.end, ScanEnd::scan_eof);
      ASSERT_EQ(static_cast<int64_t>(after.size()), one.to);
      const Bytes& source = mode.dry_run ? one.file : full.after;
      EXPECT_TRUE(std::equal(after.begin(), after.end(), source.begin()));
      EXPECT_EQ(outcome.scan.count, static_cast<int64_t>(kept.size()));
      if (mode.sink) {
        EXPECT_EQ(recorder.faults, std::vector<std::string>{});
        ASSERT_EQ(recorder.changes.size(), kept.size());
        for (size_t at = 0; at < kept.size(); ++at) {
          EXPECT_EQ(recorder.changes[at].offset, kept[at].offset);
          EXPECT_EQ(recorder.changes[at].after, kept[at].after);
        }
      }
    }
  }
}

// A copy of the briefs assigned from another of the same making takes its
// limits as they are, whichever of the two counted down: a plan's briefs
// put back every limit a file's scan counted, and a scan's copy keeps what
// it counted.
TEST(RuleScan, BriefsAssignedFromAnotherCopyTakeItsLimits) {
  RuleSet set;
  for (const int64_t max : {3, -1, 2, 5})
    set.rules.push_back(rule(literal_pattern(text("abc")), 0, hex("58"), {}, max));
  RuleBriefs plan;
  plan.make(set);
  RuleBriefs scan = plan;
  EXPECT_EQ(scan.count_down(0), 2);
  EXPECT_EQ(scan.count_down(2), 1);
  EXPECT_EQ(scan.count_down(1), INT64_MAX);
  // Back to the plan's: the counted ones are whole again.
  scan = plan;
  EXPECT_EQ(scan[0].left, 3);
  EXPECT_EQ(scan[2].left, 2);
  EXPECT_FALSE(scan[0].counted);
  // The other way round: what the copy counted reaches the one it is given to.
  RuleBriefs other = plan;
  EXPECT_EQ(other.count_down(3), 4);
  EXPECT_EQ(other.count_down(3), 3);
  scan = other;
  EXPECT_EQ(scan[3].left, 3);
  EXPECT_EQ(scan[0].left, 3);
  // Counted on both sides, each side's rules taken from the one assigned.
  EXPECT_EQ(scan.count_down(0), 2);
  EXPECT_EQ(other.count_down(2), 1);
  scan = other;
  EXPECT_EQ(scan[0].left, 3);
  EXPECT_EQ(scan[2].left, 1);
  EXPECT_EQ(scan[3].left, 3);
  EXPECT_EQ(scan.count_down(2), 0);
}

}  // namespace
