// The rule scan's candidate filters, each forced by a small rule set (the
// scan's trace tells which it took), against the literal model of
// tests/rule_reference.h: what a filter lets through is compared in full,
// so a fault shows as a match missed, taken twice or taken out of order.
#include "scan/rule_candidates.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "fileio/fileio.h"
#include "rule_reference.h"
#include "scan/rule_scan.h"
#include "scan/rule_scan_testing.h"
#include "scan/scan_path.h"
#include "unit/search_paths.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

Pattern one_byte(uint8_t byte) {
  return Pattern{{byte}, {mask_fixed}};
}

PatchRule rule(Pattern pattern, int64_t offset, uint8_t write, int64_t max = -1) {
  return {std::move(pattern), offset, one_byte(write), {}, max};
}

struct Scanned {
  Bytes after;
  int64_t count = 0;
};

// The live scan of `file` by `set`, on the search path in use.
Scanned scan_file(const Bytes& file, const RuleSet& set) {
  const int fd = memfd_create("rule-candidates-test", 0);
  EXPECT_GE(fd, 0);
  EXPECT_TRUE(pwrite_all(fd, file, 0));
  RuleWindow window = rule_window(set);
  const RuleOutcome outcome = rule_scan(dup(fd), set, window);
  EXPECT_EQ(outcome.scan.end, ScanEnd::scan_eof) << outcome.scan.error;
  Scanned scanned{Bytes(file.size()), outcome.scan.count};
  EXPECT_EQ(pread_full(fd, scanned.after, 0), static_cast<ssize_t>(file.size()));
  close(fd);
  return scanned;
}

// The scan on every path, as the model has it.
void expect_as_reference(const Bytes& file, const RuleSet& set,
                         const std::function<void()>& check_trace) {
  const RuleReference expected = reference_rules(file, set);
  for (const ScanPath path : supported_paths()) {
    SCOPED_TRACE(scan_path_name(path));
    const PathUsed used(path);
    const Scanned scanned = scan_file(file, set);
    EXPECT_EQ(scanned.count, expected.count);
    EXPECT_EQ(std::string(scanned.after.begin(), scanned.after.end()),
              std::string(expected.after.begin(), expected.after.end()));
    check_trace();
  }
}

// `count` rules of 3 bytes, "Q" and two letters of their number, that no
// file here holds: with a few more, too many for a group each and too few
// to hash, they go to buckets.
std::vector<PatchRule> unmatched_bucket_rules(size_t count) {
  std::vector<PatchRule> rules;
  for (size_t number = 0; number < count; ++number) {
    const std::string letters = {'Q', static_cast<char>('a' + number % 26),
                                 static_cast<char>('a' + number / 26)};
    rules.push_back(rule(literal_pattern(text(letters)), 0, '!'));
  }
  return rules;
}

// 39 rules of 6 letters, "qr", two of their number and "qr", that no file
// here holds: with one more, the set is hashed by the rules' first bytes.
std::vector<PatchRule> unmatched_hashed_rules() {
  std::vector<PatchRule> rules;
  for (size_t number = 0; number < 39; ++number) {
    const std::string letters = {
        'q', 'r', static_cast<char>('a' + number % 26), static_cast<char>('a' + number / 26),
        'q', 'r'};
    rules.push_back(rule(literal_pattern(text(letters)), 0, '!'));
  }
  return rules;
}

void expect_buckets_alone() {
  EXPECT_EQ(rule_scan_testing_trace.buckets, 1U);
  EXPECT_EQ(rule_scan_testing_trace.needles, 0U);
  EXPECT_EQ(rule_scan_testing_trace.hashed, 0U);
}

}  // namespace

// Buckets look at three bytes of a pattern: the scan compares the rest by
// the pattern's first and last 8 bytes only where those cover it, up to 16.
// A pattern of each length up to 24 before a copy of it with one byte
// changed, each byte in turn: the copy is no match.
TEST(RuleCandidates, ABucketedPatternsCopyWithOneByteChangedIsNoMatch) {
  for (size_t length = 1; length <= 24; ++length) {
    Bytes pattern(length);
    for (size_t at = 0; at < length; ++at)
      pattern[at] = static_cast<uint8_t>('a' + at);
    RuleSet set;
    set.rules = unmatched_bucket_rules(19);
    set.rules.push_back(rule(literal_pattern(pattern), 0, '*'));
    for (size_t changed = 0; changed < length; ++changed) {
      Bytes file = text("..");
      file.insert(file.end(), pattern.begin(), pattern.end());
      file.push_back('.');
      Bytes copy = pattern;
      copy[changed] = '#';
      file.insert(file.end(), copy.begin(), copy.end());
      file.insert(file.end(), 30, '.');
      SCOPED_TRACE("length " + std::to_string(length) + ", byte " + std::to_string(changed));
      expect_as_reference(file, set, expect_buckets_alone);
      if (HasFailure()) return;
    }
  }
}

// Two rules of one bucket that match at one position, the rule fixing fewer
// bytes sorted before the other in the bucket (its free byte first): they
// are tried in their order all the same, the second's write standing.
TEST(RuleCandidates, RulesOfOneBucketAtOnePositionInTheirOrder) {
  const Bytes file = text("..abc....abc..");
  for (const bool fixed_first : {true, false}) {
    RuleSet set;
    set.rules = unmatched_bucket_rules(18);
    const Pattern fixed = literal_pattern(text("abc"));
    Pattern free_last = fixed;
    free_last.mask[2] = mask_any;
    set.rules.insert(set.rules.begin() + 5, rule(fixed_first ? fixed : free_last, 3, 'X'));
    set.rules.insert(set.rules.begin() + 6, rule(fixed_first ? free_last : fixed, 3, 'Y'));
    SCOPED_TRACE(fixed_first ? "all fixed first" : "a free byte first");
    expect_as_reference(file, set, expect_buckets_alone);
    for (const ScanPath path : supported_paths()) {
      const PathUsed used(path);
      EXPECT_EQ(scan_file(file, set).after, text("..abcY...abcY.")) << scan_path_name(path);
    }
  }
}

// A hashed group's search looks at 64 positions at a time and answers the
// next candidate from what it saw while it can. A match on the last of the
// 64 positions, after one further in: the position after the block is
// searched again, and a match a few bytes past the block, before the first
// one's place from the block's start, is found.
TEST(RuleCandidates, AHashedMatchJustPastTheBlockSearched) {
  for (const size_t first : {size_t{8}, size_t{20}, size_t{50}}) {
    for (size_t third = 67; third < 64 + first; third += 3) {
      Bytes file(200, '.');
      for (const size_t at : {first, size_t{63}, third}) {
        const Bytes key = text("abcd");
        std::copy(key.begin(), key.end(), file.begin() + static_cast<ptrdiff_t>(at));
      }
      RuleSet set;
      set.rules = unmatched_hashed_rules();
      set.rules.push_back(rule(literal_pattern(text("abcd")), 1, 'X'));
      SCOPED_TRACE("matches at " + std::to_string(first) + ", 63 and " + std::to_string(third));
      expect_as_reference(file, set, [] {
        EXPECT_EQ(rule_scan_testing_trace.hashed, 1U);
        EXPECT_EQ(rule_scan_testing_trace.needles + rule_scan_testing_trace.buckets, 0U);
      });
      for (const ScanPath path : supported_paths()) {
        const PathUsed used(path);
        const Scanned scanned = scan_file(file, set);
        EXPECT_EQ(scanned.count, 3) << scan_path_name(path);
        EXPECT_EQ(scanned.after[third + 1], 'X') << scan_path_name(path);
      }
      if (HasFailure()) return;
    }
  }
}

// A copy of the briefs assigned from another of the same making takes its
// limits as they are, whichever of the two counted down: a plan's briefs
// put back every limit a file's scan counted, and a scan's copy keeps what
// it counted.
TEST(RuleCandidates, BriefsAssignedFromAnotherCopyTakeItsLimits) {
  RuleSet set;
  for (const int64_t max : {3, -1, 2, 5})
    set.rules.push_back(rule(literal_pattern(text("abc")), 0, 'X', max));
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
