#include "scan/rule_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "fileio/fileio.h"
#include "scan/far_pages.h"
#include "scan/rule_candidates.h"
#include "scan/rule_scan_testing.h"
#include "scan/scan_internal.h"
#include "scan/scan_path.h"

// How a rule set is applied at the speed of a read of the file:
// - The file is read into a window in steps of 256 KiB, each searched right
//   after its read. A position is visited once the longest pattern's bytes
//   from it are held (or the file's end is); the bytes from the first
//   position not yet visited are moved to the front before the next window.
// - Candidates come from groups of rules (rule_candidates.h), each with a
//   filter of its own, on the search path of the patch scan: a few rules by
//   their three rarest bytes (ranked on the first step), more by nibble
//   tables or a hash of their first bytes, all in one pass. At a candidate
//   the rules its filters name are compared in full, in order. A write into
//   the window may make a match where none was: the groups whose stretch
//   without a candidate it reaches look again from where it can count, and
//   at the position itself, the later rules are named anew.
// - A written byte stays pending, with the value it held before its first
//   write, while a later position may still write it (writes land at or
//   after their position). Bytes below the next position to visit are final:
//   they go to the sink once each, in the order of the file, and then to the
//   file. So a journal and a list hold every changed byte once, however many
//   matches wrote it, and their offsets only grow.
// - Writes that land past the window go to pages of the bytes ahead (read
//   from the file when first touched), laid over the window when the scan
//   reads that far; beyond a few MiB they wait in a temporary file. A scan
//   that ends before it reads them hands them on and writes them last.
// - Before each hand-over the file's current size is taken: what lies at or
//   past it is dropped, neither written nor counted.

size_t rule_scan_testing_window = 0;
size_t rule_scan_testing_step = 0;
RuleScanTrace rule_scan_testing_trace;

namespace {

// The least window. Its steps are those of the patch scan (step_size),
// its batches hold at most max_changes replacements (the sink's contract:
// once this many bytes are pending, the final ones are handed over), and its
// changed stretches closer than run_gap are written as one.
constexpr size_t window_floor = 1024 * 1024;

// A window index that no write reached.
constexpr size_t no_write = SIZE_MAX;

struct RuleScan {
  int fd = -1;
  const RuleSet* set = nullptr;
  bool dry_run = false;
  ScanSink sink;
  std::span<uint8_t> window;
  // A bit a window index: set where the byte was written and not yet handed
  // over, and then, in `first`, what it held before its first write.
  std::span<uint64_t> pending;
  std::span<uint8_t> first;
  size_t pending_count = 0;
  // The window indexes of the pending bytes, in the order they were first
  // written (sorted when they are handed over).
  std::vector<size_t> marks;
  bool marks_sorted = true;           // each mark is above the one before it
  size_t hand_over_at = max_changes;  // pending_count that asks for a hand-over
  size_t longest = 0;                 // the longest pattern
  int64_t size = 0;  // the end of the file: its size at the start, or less once it shrank
  int64_t base = 0;  // the file position of window[0]
  int64_t end = 0;   // the file position just after the bytes held
  int64_t count = 0;
  int64_t skipped = 0;
  int error = 0;
  bool temporary_fault = false;
  size_t active = 0;  // rules that may still patch
  RuleCandidates candidates;
  std::vector<uint32_t> named;      // the rules named at the position visited
  std::vector<ScanChange> changes;  // one batch being handed over
  // The lowest and the highest window index whose byte a write changed since
  // this was cleared, and whether such a write landed among the bytes that
  // the patterns at the position visited (`visited`) compare, at an offset
  // where some pattern fixes bits.
  size_t lowest_write = no_write;
  size_t highest_write = 0;
  size_t visited = 0;
  bool wrote_near = false;
  // Some pending byte of the window holds another value than it held first
  // (or may): a hand-over then writes, and takes the file's size first.
  bool pending_changed = false;
  FarPages far;
  RulePlan* plan = nullptr;  // the run's, whose spare takes `candidates` back
  // The table of the candidates' one group when that is hashed by one table
  // of fixed keys, else null.
  const HashTable* one_table = nullptr;
};

bool fault(RuleScan& scan) {
  scan.error = errno;
  return false;
}

// A failure of the temporary file, told apart from the file's own.
bool far_fault(RuleScan& scan) {
  scan.temporary_fault = scan.far.temporary_failed;
  return fault(scan);
}

// The file's current size. False on failure.
bool current_size(RuleScan& scan, int64_t& size) {
  return file_size_now(scan.fd, size) || fault(scan);
}

// Whether the `length` bytes at `one` and at `other` are the same; short
// ones (most patterns) compared as two words that may overlap.
bool same_bytes(const uint8_t* one, const uint8_t* other, size_t length) {
  const auto words_equal = [one, other](size_t at, auto word) {
    decltype(word) first = 0;
    decltype(word) second = 0;
    std::memcpy(&first, one + at, sizeof word);
    std::memcpy(&second, other + at, sizeof word);
    return first == second;
  };
  if (length >= 8 && length <= 16) {
    return words_equal(0, uint64_t{}) && words_equal(length - 8, uint64_t{});
  }
  if (length >= 4 && length < 8) {
    return words_equal(0, uint32_t{}) && words_equal(length - 4, uint32_t{});
  }
  return std::memcmp(one, other, length) == 0;
}

// Whether the `length` bytes at `at` hold those of `wanted` under `mask`;
// from 8 bytes on compared 8 at a time, the last 8 maybe again.
bool masked_same(const uint8_t* at, const uint8_t* wanted, const uint8_t* mask, size_t length) {
  const auto word_holds = [at, wanted, mask](size_t from) {
    uint64_t value = 0;
    uint64_t want = 0;
    uint64_t bits = 0;
    std::memcpy(&value, at + from, sizeof value);
    std::memcpy(&want, wanted + from, sizeof want);
    std::memcpy(&bits, mask + from, sizeof bits);
    return ((value ^ want) & bits) == 0;
  };
  if (length < 8) {
    for (size_t index = 0; index < length; ++index)
      if (!masked_equal(at[index], wanted[index], mask[index])) return false;
    return true;
  }
  for (size_t from = 0; from + 8 < length; from += 8)
    if (!word_holds(from)) return false;
  return word_holds(length - 8);
}

// Whether rule `number`'s pattern matches the window's bytes from `index` on
// (all of them held): by its words where they say the whole pattern and
// may be read.
inline bool pattern_matches(const RuleScan& scan, size_t number, size_t index) {
  const PatternWords& words = scan.candidates.briefs[number].words;
  const uint8_t* const bytes = scan.window.data() + index;
  if (words.whole && index + words_span(words) <= static_cast<size_t>(scan.end - scan.base))
    return words_hold(words, bytes);
  const Pattern& pattern = scan.set->rules[number].pattern;
  if (scan.candidates.briefs[number].literal)
    return same_bytes(bytes, pattern.bytes.data(), pattern.bytes.size());
  return masked_same(bytes, pattern.bytes.data(), pattern.mask.data(), pattern.bytes.size());
}

// The byte at file position `position` as the scan has it now. False on a
// failed read of a page.
bool byte_now(RuleScan& scan, int64_t position, uint8_t& byte) {
  if (position < scan.end) {
    byte = scan.window[static_cast<size_t>(position - scan.base)];
    return true;
  }
  uint8_t* const ahead = far_byte(scan.far, position);
  if (ahead == nullptr) return far_fault(scan);
  byte = *ahead;
  return true;
}

// Whether the byte at window index `index` is pending, and making it so.
bool is_pending(const RuleScan& scan, size_t index) {
  return ((scan.pending[index / 64] >> (index % 64)) & 1U) != 0;
}

void set_pending(RuleScan& scan, size_t index, bool pending) {
  const uint64_t bit = uint64_t{1} << (index % 64);
  if (pending) {
    scan.pending[index / 64] |= bit;
  } else {
    scan.pending[index / 64] &= ~bit;
  }
}

// Marks window index `index` as written, keeping its first value `before`.
inline void mark_pending(RuleScan& scan, size_t index, uint8_t before) {
  if (is_pending(scan, index)) return;
  set_pending(scan, index, true);
  scan.marks_sorted = scan.marks_sorted && (scan.marks.empty() || scan.marks.back() < index);
  scan.marks.push_back(index);
  scan.first[index] = before;
  ++scan.pending_count;
}

// Sets the byte at `position` (inside the file), pending.
bool set_byte(RuleScan& scan, int64_t position, uint8_t written, uint8_t mask) {
  uint8_t* target = nullptr;
  if (position < scan.end) {
    const auto index = static_cast<size_t>(position - scan.base);
    target = &scan.window[index];
    mark_pending(scan, index, *target);
    if (masked_write(*target, written, mask) != *target) {
      // A byte that changes may make or unmake matches.
      scan.lowest_write = std::min(scan.lowest_write, index);
      scan.highest_write = std::max(scan.highest_write, index);
      // fixed_at reaches the end of the longest pattern.
      scan.wrote_near |= index >= scan.visited &&
                         index - scan.visited < scan.candidates.fixed_at.size() &&
                         scan.candidates.fixed_at[index - scan.visited] != 0;
      scan.pending_changed = true;
    }
  } else {
    target = far_byte(scan.far, position);
    if (target == nullptr) return far_fault(scan);
    far_mark(scan.far, position);
  }
  *target = masked_write(*target, written, mask);
  return true;
}

// Whether the guard of `rule` holds at patch position `target`. False in
// `fine` on a failed read.
bool guard_holds(RuleScan& scan, const PatchRule& rule, int64_t target, bool& fine) {
  fine = true;
  for (size_t at = 0; at < rule.expect.bytes.size(); ++at) {
    if (rule.expect.mask[at] == 0) continue;
    const int64_t room = scan.size - target;
    if (room <= static_cast<int64_t>(at)) return false;
    uint8_t byte = 0;
    if (!byte_now(scan, target + static_cast<int64_t>(at), byte)) {
      fine = false;
      return false;
    }
    if (!masked_equal(byte, rule.expect.bytes[at], rule.expect.mask[at])) return false;
  }
  return true;
}

// Writes the bytes of `rule` for its match at `position`. False on a failure.
bool patch_match(RuleScan& scan, const PatchRule& rule, int64_t position) {
  // The patch position may lie past the end of the file: then nothing is written.
  const int64_t room = scan.size - position;
  if (rule.offset >= room) return true;
  const int64_t target = position + rule.offset;
  for (size_t at = 0; at < rule.write.bytes.size(); ++at) {
    if (static_cast<int64_t>(at) >= room - rule.offset) break;
    if (rule.write.mask[at] == 0) continue;
    if (!set_byte(scan, target + static_cast<int64_t>(at), rule.write.bytes[at],
                  rule.write.mask[at])) {
      return false;
    }
  }
  return true;
}

// The window's bytes held.
std::span<const uint8_t> held_bytes(const RuleScan& scan) {
  return std::span(scan.window).first(static_cast<size_t>(scan.end - scan.base));
}

// Names in `scan.named`, in order and once each, the rules after `after`
// (all with SIZE_MAX) that the groups chosen by `chosen` may match at window
// index `index`.
template <typename Chosen>
void name_rules(RuleScan& scan, size_t index, size_t after, Chosen chosen) {
  scan.named.clear();
  const std::span<const uint8_t> bytes = held_bytes(scan);
  // What the groups' searches saw holds but for the bytes this visit's
  // writes changed.
  const bool wrote = scan.lowest_write != no_write;
  const size_t changed_from = wrote ? scan.lowest_write : 0;
  const size_t changed_to = wrote ? scan.highest_write + 1 : 0;
  size_t naming = 0;  // the groups that named some rule
  for (const CandidateGroup& group : scan.candidates.groups) {
    if (group.alive == 0 || !chosen(group)) continue;
    const size_t before = scan.named.size();
    group_rules_at(group, bytes, index, scan.named, changed_from, changed_to);
    naming += scan.named.size() != before;
  }
  if (after != SIZE_MAX) {
    std::erase_if(scan.named, [after](uint32_t rule) { return rule <= after; });
  }
  if (naming > 1) {  // each group names its rules in order, once each
    std::sort(scan.named.begin(), scan.named.end());
    scan.named.erase(std::unique(scan.named.begin(), scan.named.end()), scan.named.end());
  }
}

// Counts a match of `rule`, which has a limit, patched; one that reaches
// its limit is no longer active.
void count_limited(RuleScan& scan, size_t rule) {
  if (scan.candidates.briefs.count_down(rule) == 0) {
    --scan.active;
    --scan.candidates.groups[scan.candidates.group_of[rule]].alive;
  }
}

// Counts a match of `rule` patched.
inline void count_patched(RuleScan& scan, size_t rule) {
  if (scan.candidates.briefs[rule].left != INT64_MAX) count_limited(scan, rule);
}

// Patches the match of rule `number` at `position` (`left` bytes before the
// end) where its guard holds, and counts it. False on a failure.
bool patch_rule(RuleScan& scan, size_t number, int64_t position, int64_t left) {
  const RuleBrief& brief = scan.candidates.briefs[number];
  if (brief.plain) {
    count_patched(scan, number);
    return brief.offset >= left || brief.write_mask == 0 ||
           set_byte(scan, position + brief.offset, brief.write, brief.write_mask);
  }
  const PatchRule& rule = scan.set->rules[number];
  if (rule.offset < left) {
    bool fine = true;
    if (!rule.expect.bytes.empty() && !guard_holds(scan, rule, position + rule.offset, fine)) {
      if (!fine) return false;
      ++scan.skipped;
      return true;
    }
  } else if (!rule.expect.bytes.empty() &&
             std::any_of(rule.expect.mask.begin(), rule.expect.mask.end(),
                         [](uint8_t mask) { return mask != 0; })) {
    ++scan.skipped;  // the guard's bytes lie past the end
    return true;
  }
  count_patched(scan, number);
  return patch_match(scan, rule, position);
}

// The rules that the table of one_table names at a window index, in order,
// as visit takes them.
struct TableNaming {
  TableHeads heads;
  size_t next = 0;    // the first rule after the 64 of `kept`
  uint64_t kept = 0;  // of those 64, the rules not yet taken
};

// Takes the next rule of `naming` in `number`; false when there is none.
bool next_named(const HashTable& table, TableNaming& naming, size_t& number) {
  while (naming.kept == 0) {
    if (naming.next >= naming.heads.many) return false;
    naming.kept = heads_kept(table, naming.heads, naming.next,
                             std::min<size_t>(64, naming.heads.many - naming.next));
    naming.next += 64;
  }
  number = table.rules[naming.heads.first + naming.next - 64 +
                       static_cast<size_t>(std::countr_zero(naming.kept))];
  naming.kept &= naming.kept - 1;
  return true;
}

// `heads` without the rules up to `after`: a hash top's rules are in order.
TableHeads heads_after(const HashTable& table, TableHeads heads, size_t after) {
  while (heads.many != 0 && table.rules[heads.first] <= after) {
    ++heads.first;
    --heads.many;
  }
  return heads;
}

// Tries the active rules at window index `index` that the groups whose
// candidate it is name, in order. A write that changes bytes the patterns
// here compare names the later rules anew. Where one table names every
// rule, they are taken as it names them, without a list. False on a
// failure.
bool visit(RuleScan& scan, size_t index) {
  const int64_t position = scan.base + static_cast<int64_t>(index);
  const int64_t left = scan.size - position;
  scan.visited = index;
  scan.wrote_near = false;
  const bool by_table = scan.one_table != nullptr;
  TableNaming naming;
  if (by_table) {
    naming.heads = table_heads_at(*scan.one_table, held_bytes(scan), index);
  } else {
    // One group alone has every candidate; of more, those whose candidate
    // this is.
    const bool alone = scan.candidates.groups.size() == 1;
    name_rules(scan, index, SIZE_MAX, [index, alone](const CandidateGroup& group) {
      return alone || (group.known && group.next == index);
    });
  }
  size_t at = 0;  // in scan.named
  for (;;) {
    size_t number = 0;
    if (by_table) {
      if (!next_named(*scan.one_table, naming, number)) break;
    } else {
      if (at == scan.named.size()) break;
      number = scan.named[at++];
    }
    const RuleBrief& brief = scan.candidates.briefs[number];
    if (brief.left == 0) continue;
    if (static_cast<int64_t>(brief.words.length) > left) continue;
    if (!pattern_matches(scan, number, index)) continue;
    if (!patch_rule(scan, number, position, left)) return false;
    if (scan.wrote_near) {
      // Any later rule may match here now.
      scan.wrote_near = false;
      if (by_table) {
        const HashTable& table = *scan.one_table;
        naming =
            TableNaming{heads_after(table, table_heads_at(table, held_bytes(scan), index), number)};
      } else {
        name_rules(scan, index, number, [](const CandidateGroup&) { return true; });
        at = 0;  // the loop goes on from the first rule named
      }
    }
  }
  return true;
}

bool commit(RuleScan& scan, size_t final_end);

// The next candidate from window index `index` below `limit` of the groups
// that may still patch; `limit` when there is none.
size_t next_candidate(RuleScan& scan, size_t index, size_t limit) {
  size_t next = limit;
  for (CandidateGroup& group : scan.candidates.groups) {
    if (group.alive == 0) continue;
    if (!group.known || group.next < index) {
      group.next = group_find(scan.candidates, group, held_bytes(scan),
                              std::max(index, group.resume), limit);
      group.known = true;
    }
    next = std::min(next, group.next);
  }
  return next;
}

// Brings the groups' searches up to date after the visit of window index
// `visited`, the next search beginning at `index`.
void after_visit(RuleScan& scan, size_t visited, size_t index) {
  const bool changed = scan.lowest_write != no_write;
  for (CandidateGroup& group : scan.candidates.groups) {
    if (changed)
      refresh_hits(group, held_bytes(scan), scan.lowest_write, scan.highest_write + 1, index);
    if (group.next == visited) {
      group.known = false;
      group.resume = index;
    } else if (changed && group.alive != 0 && scan.lowest_write + 1 < group.next + group.longest) {
      // The writes may have made candidates of the positions whose
      // patterns reach the bytes they changed: those before the group's
      // candidate are searched again, and no others.
      const size_t reached = scan.lowest_write + 1;
      const size_t from = std::max(index, reached - std::min(reached, group.longest));
      const size_t to = std::min(group.next, scan.highest_write + 1);
      if (from < to) {
        group.next =
            std::min(group.next, group_find(scan.candidates, group, held_bytes(scan), from, to));
      }
    }
  }
}

// Visits window indexes [first, limit) in turn, jumping from candidate to
// candidate. Where there is one group, its candidate is always the next one
// visited, and its search goes on from each. False on a failure.
bool visit_range(RuleScan& scan, size_t first, size_t limit) {
  std::vector<CandidateGroup>& groups = scan.candidates.groups;
  CandidateGroup* const one = groups.size() == 1 ? &groups[0] : nullptr;
  size_t index = first;
  while (index < limit) {
    size_t next = limit;
    if (one == nullptr) {
      next = next_candidate(scan, index, limit);
    } else if (one->alive != 0) {
      next = group_find(scan.candidates, *one, held_bytes(scan), index, limit);
    }
    if (next >= limit) break;
    scan.lowest_write = no_write;
    scan.highest_write = 0;
    if (!visit(scan, next)) return false;
    // Nothing below the next position can be written again.
    if (scan.pending_count >= scan.hand_over_at && !commit(scan, next + 1)) return false;
    if (!scan.far.pages.empty() && !far_relieve(scan.far)) return far_fault(scan);
    index = next + 1;
    if (one == nullptr) {
      after_visit(scan, next, index);
    } else if (scan.lowest_write != no_write) {  // bytes changed
      refresh_hits(*one, held_bytes(scan), scan.lowest_write, scan.highest_write + 1, index);
    }
    if (scan.active == 0) break;
  }
  // Window indexes move before the next range.
  for (CandidateGroup& group : groups) {
    group.known = false;
    group.resume = 0;
    forget_hits(group);
  }
  return true;
}

// Sorts the marks of the pending bytes by window index.
void sort_marks(RuleScan& scan) {
  if (!scan.marks_sorted) std::sort(scan.marks.begin(), scan.marks.end());
  scan.marks_sorted = true;
}

// Drops what is pending at or past `limit`, the file's new end.
void cut_at(RuleScan& scan, int64_t limit) {
  scan.size = std::min(scan.size, limit);
  if (limit < scan.end) {
    const auto from = static_cast<size_t>(std::max<int64_t>(limit - scan.base, 0));
    std::erase_if(scan.marks, [&scan, from](size_t index) {
      if (index < from) return false;
      set_pending(scan, index, false);
      --scan.pending_count;
      return true;
    });
  }
  far_cut(scan.far, limit);
}

// Hands `scan.changes` to the sink, at most max_changes at a time, and counts
// them. False on a refusal.
bool hand_over(RuleScan& scan) {
  const std::span<const ScanChange> all = scan.changes;
  for (size_t at = 0; at < all.size(); at += max_changes) {
    const auto batch = all.subspan(at, std::min(max_changes, all.size() - at));
    if (scan.sink.take != nullptr &&
        (!scan.sink.take(scan.sink.context, batch) ||
         (scan.sink.durable != nullptr && !scan.sink.durable(scan.sink.context)))) {
      scan.error = 0;
      return false;
    }
  }
  scan.count += static_cast<int64_t>(all.size());
  return true;
}

// Writes the first `count` pending bytes (by the sorted marks) to the file,
// runs closer than run_gap as one, and clears them. A run whose pending
// bytes all hold what they held first is left out: the file holds it already.
bool write_pending(RuleScan& scan, size_t count) {
  const std::span<const size_t> marks = std::span(scan.marks).first(count);
  size_t at = 0;
  while (at < marks.size()) {
    const size_t begin = marks[at];
    size_t end = begin;
    bool changed = false;
    for (; at < marks.size() && marks[at] - end <= static_cast<size_t>(run_gap); ++at) {
      const size_t index = marks[at];
      set_pending(scan, index, false);
      changed |= scan.first[index] != scan.window[index];
      end = index + 1;
    }
    if (scan.dry_run || !changed) continue;
    const auto bytes = std::span(scan.window).subspan(begin, end - begin);
    if (!pwrite_all(scan.fd, bytes, scan.base + static_cast<int64_t>(begin))) return fault(scan);
  }
  scan.marks.erase(scan.marks.begin(), scan.marks.begin() + static_cast<ptrdiff_t>(count));
  scan.pending_count -= count;
  return true;
}

// Hands over the pending bytes below window index `final_end` (no later
// position can write them), then writes them to the file. False on a
// failure or a refusing sink.
bool commit(RuleScan& scan, size_t final_end) {
  // Bytes that all hold what they held first and go to no sink are only
  // counted, as the patch scan counts a code the file holds already: the
  // file's size need not be taken for them.
  int64_t now = scan.size;
  if ((scan.sink.take != nullptr || scan.pending_changed) && !current_size(scan, now)) return false;
  if (now < scan.size) cut_at(scan, now);
  final_end = std::min(final_end, static_cast<size_t>(std::max<int64_t>(
                                      std::min(scan.end, scan.size) - scan.base, 0)));
  scan.changes.clear();
  sort_marks(scan);
  if (scan.sink.take == nullptr) {
    // Nothing takes the changes: they are only counted.
    scan.count +=
        std::lower_bound(scan.marks.begin(), scan.marks.end(), final_end) - scan.marks.begin();
  } else {
    for (const size_t index : scan.marks) {
      if (index >= final_end) break;
      scan.changes.push_back(
          {scan.base + static_cast<int64_t>(index), scan.first[index], scan.window[index]});
    }
    if (!hand_over(scan)) return false;
  }
  // Only a sink's taking of a batch gives the file time to shrink since.
  if (scan.sink.take != nullptr && !scan.changes.empty() && !current_size(scan, now)) return false;
  if (now < scan.size) {
    // The file shrank while the sink took the batch: what lies past its new
    // end is neither written nor counted.
    scan.count -= std::count_if(scan.changes.begin(), scan.changes.end(),
                                [now](const ScanChange& change) { return change.offset >= now; });
    cut_at(scan, now);
    final_end = std::min(final_end, static_cast<size_t>(std::max<int64_t>(now - scan.base, 0)));
  }
  const auto below = static_cast<size_t>(
      std::lower_bound(scan.marks.begin(), scan.marks.end(), final_end) - scan.marks.begin());
  if (!write_pending(scan, below)) return false;
  if (scan.pending_count == 0) scan.pending_changed = false;
  scan.hand_over_at = scan.pending_count + max_changes;
  return true;
}

// At the end of a scan: hands over every pending byte, the window's and the
// pages' ahead, in order, and writes them. False on a failure.
bool finish_writes(RuleScan& scan) {
  if (!commit(scan, scan.window.size())) return false;
  scan.changes.clear();
  const auto add = [&scan](int64_t position, uint8_t now, uint8_t before) {
    scan.changes.push_back({position, before, now});
  };
  if (!far_each(scan.far, scan.size, add)) return far_fault(scan);
  if (scan.changes.empty()) return true;
  int64_t now = 0;
  if (!current_size(scan, now)) return false;
  if (now < scan.size) {
    std::erase_if(scan.changes, [now](const ScanChange& change) { return change.offset >= now; });
    scan.size = now;
  }
  if (!hand_over(scan)) return false;
  if (!scan.dry_run && !far_write_all(scan.far, scan.size)) return fault(scan);
  return true;
}

// Reads up to a step after the bytes held and lays the pages ahead over
// them. A read that falls short marks the real end of the file.
bool read_step(RuleScan& scan) {
  const auto held = static_cast<size_t>(scan.end - scan.base);
  const size_t step = rule_scan_testing_step != 0 ? rule_scan_testing_step : step_size;
  const auto wanted = static_cast<size_t>(
      std::min(int64_t(std::min(scan.window.size() - held, step)), scan.size - scan.end));
  if (wanted == 0) return true;
  const ssize_t got = pread_full(scan.fd, std::span(scan.window).subspan(held, wanted), scan.end);
  if (got < 0) return fault(scan);
  const int64_t from = scan.end;
  scan.end += got;
  if (static_cast<size_t>(got) < wanted) scan.size = scan.end;
  const auto laid = [&scan](int64_t position, uint8_t now, uint8_t before) {
    const auto index = static_cast<size_t>(position - scan.base);
    scan.window[index] = now;
    mark_pending(scan, index, before);
    // A hand-over of a byte that changed takes the file's size first.
    scan.pending_changed |= now != before;
  };
  if (!far_lay_over(scan.far, from, scan.end, laid)) return far_fault(scan);
  return true;
}

// The window index just past the last position the bytes held can visit.
size_t visit_end(const RuleScan& scan) {
  const auto held = static_cast<size_t>(scan.end - scan.base);
  if (scan.end >= scan.size) return held;
  return held < scan.longest ? 0 : held - scan.longest + 1;
}

// The table of the one group of `candidates` when that is hashed by one
// table of fixed keys, else null.
const HashTable* one_table(const RuleCandidates& candidates) {
  if (candidates.groups.size() != 1) return nullptr;
  const CandidateGroup& group = candidates.groups[0];
  if (group.kind != FilterKind::hashed || group.hash_tables.size() != 1 ||
      group.hash_tables[0].floating) {
    return nullptr;
  }
  return &group.hash_tables[0];
}

// Tells the tests what the scan's plan found its candidates by.
void trace_plan(const RuleCandidates& candidates) {
  rule_scan_testing_trace = RuleScanTrace{};
  rule_scan_testing_trace.path = scan_path();
  for (const CandidateGroup& group : candidates.groups) {
    rule_scan_testing_trace.needles += group.kind == FilterKind::needle;
    rule_scan_testing_trace.buckets += group.kind == FilterKind::buckets;
    rule_scan_testing_trace.buckets_further_on +=
        group.kind == FilterKind::buckets && group.bucket_offset != 0;
    rule_scan_testing_trace.hashed += group.kind == FilterKind::hashed;
    const auto tables = [&group](auto which) {
      return static_cast<size_t>(
          std::count_if(group.hash_tables.begin(), group.hash_tables.end(), which));
    };
    rule_scan_testing_trace.two_tables +=
        tables([](const HashTable& table) { return table.key_offset == 0 && !table.shaped; }) == 2;
    rule_scan_testing_trace.later_keys +=
        tables([](const HashTable& table) { return table.key_offset != 0 && !table.shaped; }) != 0;
    rule_scan_testing_trace.shaped_keys +=
        tables([](const HashTable& table) { return table.key_offset == 0 && table.shaped; }) != 0;
    rule_scan_testing_trace.later_shapes +=
        tables([](const HashTable& table) { return table.key_offset != 0 && table.shaped; }) != 0;
    rule_scan_testing_trace.longer_keys +=
        tables([](const HashTable& table) { return !table.confirm.empty(); }) != 0;
    rule_scan_testing_trace.floating_keys +=
        tables([](const HashTable& table) { return table.floating; }) != 0;
  }
}

RuleOutcome finish(RuleScan& scan, ScanEnd end, int stop_signal) {
  if (scan.plan != nullptr && scan.plan->spare) *scan.plan->spare = std::move(scan.candidates);
  RuleOutcome outcome;
  outcome.scan = {scan.count, end, stop_signal, end == ScanEnd::scan_fault ? scan.error : 0};
  outcome.skipped = scan.skipped;
  if (scan.temporary_fault) outcome.scan.fault_at = ScanFaultAt::temporary;
  const auto close_checked = [&outcome](int fd) {
    if (fd < 0 || close(fd) == 0 || outcome.scan.end == ScanEnd::scan_fault) return;
    outcome.scan.error = errno;
    outcome.scan.end = ScanEnd::scan_fault;
  };
  if (!far_close(scan.far) && outcome.scan.end != ScanEnd::scan_fault) {
    outcome.scan.error = errno;
    outcome.scan.end = ScanEnd::scan_fault;
  }
  close_checked(scan.fd);
  return outcome;
}

}  // namespace

bool rule_is_valid(const PatchRule& rule) {
  const auto fits = [](const Pattern& masked) { return masked.bytes.size() == masked.mask.size(); };
  return fits(rule.pattern) && fits(rule.write) && fits(rule.expect) &&
         !rule.pattern.bytes.empty() && !rule.write.bytes.empty() && rule.offset >= 0 &&
         (rule.expect.bytes.empty() || rule.expect.bytes.size() == rule.write.bytes.size()) &&
         std::any_of(rule.pattern.mask.begin(), rule.pattern.mask.end(),
                     [](uint8_t mask) { return mask != 0; });
}

RuleWindow rule_window(const RuleSet& set) {
  size_t longest = 0;
  for (const PatchRule& rule : set.rules)
    longest = std::max(longest, rule.pattern.bytes.size());
  const size_t floor = rule_scan_testing_window != 0 ? rule_scan_testing_window : window_floor;
  const size_t size = std::max(floor, 4 * longest + 4);
  RuleWindow window;
  // Left as new gives it: the scan touches only what it uses.
  window.bytes.reset(new uint8_t[size]);
  window.pending.reset(new uint64_t[(size + 63) / 64]);
  window.first.reset(new uint8_t[size]);
  window.size = size;
  return window;
}

RuleOutcome rule_scan(int fd, const RuleSet& set, RuleWindow& window, const ScanControl& control) {
  RuleScan scan;
  scan.fd = fd;
  scan.set = &set;
  scan.dry_run = control.dry_run;
  scan.sink = control.sink;
  scan.far.fd = fd;
  // A plan kept for this set was made by a scan that found its rules valid.
  RulePlan* const kept = control.rule_plan;
  const bool planned = kept != nullptr && kept->candidates && kept->set == &set;
  if (set.rules.empty() ||
      (!planned && !std::all_of(set.rules.begin(), set.rules.end(), rule_is_valid))) {
    errno = EINVAL;
    fault(scan);
    return finish(scan, ScanEnd::scan_fault, 0);
  }
  if (planned) {
    // The plan knows the set: its rules need not be read again for each file.
    scan.longest = kept->longest;
    scan.active = kept->active;
  } else {
    for (const PatchRule& rule : set.rules) {
      scan.longest = std::max(scan.longest, rule.pattern.bytes.size());
      if (rule.max_matches != 0) ++scan.active;
    }
  }
  if (!start_size(fd, control.size, scan.size)) {
    fault(scan);
    return finish(scan, ScanEnd::scan_fault, 0);
  }
  if (window.size < 4 * scan.longest + 4 || !window.bytes || !window.pending || !window.first) {
    errno = EINVAL;
    fault(scan);
    return finish(scan, ScanEnd::scan_fault, 0);
  }
  // Without a sink the window need take no batches: a step's worth stays in
  // the cache between its read and its search, as the patch scan's does.
  size_t used = window.size;
  if (scan.sink.take == nullptr && rule_scan_testing_window == 0)
    used = std::min(used, std::max(step_size, 4 * scan.longest + 4));
  scan.window = std::span(window.bytes.get(), used);
  scan.pending = std::span(window.pending.get(), (used + 63) / 64);
  std::fill(scan.pending.begin(), scan.pending.end(), uint64_t{0});
  scan.first = std::span(window.first.get(), used);
  // Nothing before `from` can match: the scan starts there.
  scan.base = scan.end = std::clamp<int64_t>(set.from, 0, scan.size);
  size_t next = 0;
  bool ranked = false;
  int64_t reported = 0;
  for (;;) {
    if (!read_step(scan)) return finish(scan, ScanEnd::scan_fault, 0);
    if (!ranked) {
      const auto held = static_cast<size_t>(scan.end - scan.base);
      // The first file's plan serves the others: its filters never miss,
      // whatever bytes chose them.
      if (planned) {
        if (!kept->spare) kept->spare = std::make_shared<RuleCandidates>();
        scan.candidates = std::move(*kept->spare);
        scan.plan = kept;
        take_plan(scan.candidates, *kept->candidates);
      } else {
        plan_candidates(scan.candidates, set,
                        std::span(scan.window).first(std::min(held, rarity_sample)), scan_path());
        if (kept != nullptr) {
          kept->candidates = std::make_shared<RuleCandidates>(scan.candidates);
          kept->set = &set;
          kept->longest = scan.longest;
          kept->active = scan.active;
        }
      }
      trace_plan(scan.candidates);
      scan.one_table = one_table(scan.candidates);
      rule_scan_testing_trace.one_table = scan.one_table != nullptr;
      ranked = true;
    }
    size_t limit = visit_end(scan);
    // Positions from set.to (or the end) on never match.
    const int64_t stop_index = std::min(set.to, scan.size) - scan.base;
    const bool done = stop_index <= static_cast<int64_t>(limit);
    if (done) limit = static_cast<size_t>(std::max<int64_t>(stop_index, 0));
    if (limit > next) {
      if (!visit_range(scan, next, limit)) {
        return finish(scan, ScanEnd::scan_fault, 0);
      }
      next = limit;
    }
    if (done || scan.end >= scan.size || scan.active == 0) break;
    // Once most rules reached their limits, the filters leave them out.
    if (2 * scan.active <= scan.candidates.grouped) {
      const std::span<const uint8_t> bytes = held_bytes(scan);
      regroup_alive(scan.candidates, set, bytes.first(std::min(bytes.size(), rarity_sample)));
      scan.one_table = one_table(scan.candidates);
      ++rule_scan_testing_trace.regroups;
    }
    if (scan.end - scan.base == static_cast<int64_t>(scan.window.size())) {
      if (!commit(scan, next)) return finish(scan, ScanEnd::scan_fault, 0);
      const auto held = static_cast<size_t>(scan.end - scan.base);
      std::memmove(scan.window.data(), scan.window.data() + next, held - next);
      // The pending bytes are all at or past `next` (commit wrote those
      // below); in order, each moves below those that follow.
      sort_marks(scan);
      for (size_t& index : scan.marks) {
        set_pending(scan, index, false);
        set_pending(scan, index - next, true);
        scan.first[index - next] = scan.first[index];
        index -= next;
      }
      scan.base += static_cast<int64_t>(next);
      next = 0;
    }
    if (control.stop != nullptr && *control.stop != 0) {
      if (!finish_writes(scan)) return finish(scan, ScanEnd::scan_fault, 0);
      return finish(scan, ScanEnd::scan_stopped, *control.stop);
    }
    tell_progress(control, scan.base + static_cast<int64_t>(next), scan.size, reported);
  }
  if (!finish_writes(scan)) return finish(scan, ScanEnd::scan_fault, 0);
  return finish(scan, ScanEnd::scan_eof, 0);
}
