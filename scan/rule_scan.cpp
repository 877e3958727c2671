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
#include "scan/rule_scan_testing.h"

// How a rule set is applied at the speed of a read of the file:
// - The file is read into a window in steps of 256 KiB, each searched right
//   after its read. A position is visited once the longest pattern's bytes
//   from it are held (or the file's end is); the bytes from the first
//   position not yet visited are moved to the front before the next window.
// - Each rule is looked for by its rarest fixed byte (ranked on the first
//   step), found with memchr, and confirmed by the full masked comparison.
//   A write into the window may make a match where none was: the rules'
//   next candidates are then looked for again from the current position.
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

namespace {

constexpr size_t step_size = 256 * 1024;
constexpr size_t window_floor = 1024 * 1024;
// The most replacements one batch holds (the sink's contract); once this
// many bytes are pending, the final ones are handed over.
constexpr size_t max_changes = 64 * 1024;
// Changed stretches of the window closer than this are written as one.
constexpr int64_t write_gap = 16 * 1024;
// Bytes of the first step looked at to rank the patterns' bytes.
constexpr size_t rarity_sample = 64 * 1024;

// How one rule's candidates are found: the index in its pattern of a byte
// that must match on all its bits (or, with none, on some), that byte, and
// the window index of the next candidate found, valid while `known`.
struct RuleSearch {
  size_t index = 0;
  uint8_t value = 0;
  uint8_t mask = 0xFF;
  size_t next = 0;
  bool known = false;
};

struct RuleScan {
  int fd = -1;
  const RuleSet* set = nullptr;
  bool dry_run = false;
  ScanSink sink;
  std::span<uint8_t> window;
  // A byte a window index: 1 where the byte was written and not yet handed
  // over, and then, in `first`, what it held before its first write.
  std::span<uint8_t> pending;
  std::span<uint8_t> first;
  size_t pending_count = 0;
  size_t hand_over_at = max_changes;  // pending_count that asks for a hand-over
  size_t longest = 0;                 // the longest pattern
  int64_t size = 0;  // the end of the file: its size at the start, or less once it shrank
  int64_t base = 0;  // the file position of window[0]
  int64_t end = 0;   // the file position just after the bytes held
  int64_t count = 0;
  int64_t skipped = 0;
  int error = 0;
  bool temporary_fault = false;
  std::vector<int64_t> patched;  // matches patched, a rule each
  std::vector<RuleSearch> search;
  std::vector<ScanChange> changes;  // one batch being handed over
  bool wrote_window = false;        // a byte of the window was written since this was cleared
  FarPages far;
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

bool current_size(RuleScan& scan, int64_t& size) {
  struct stat info {};
  if (fstat(scan.fd, &info) != 0) return fault(scan);
  if (S_ISREG(info.st_mode)) {
    size = info.st_size;
    return true;
  }
  const off_t end = lseek(scan.fd, 0, SEEK_END);
  if (end < 0) return fault(scan);
  size = end;
  return true;
}

// Picks for each rule the byte of its pattern seen least often in `sample`
// among those fixed on every bit, or else the first one fixed on some.
void rank_rules(RuleScan& scan, std::span<const uint8_t> sample) {
  std::array<uint32_t, 256> seen{};
  for (const uint8_t byte : sample)
    ++seen[byte];
  scan.search.assign(scan.set->rules.size(), {});
  for (size_t rule = 0; rule < scan.set->rules.size(); ++rule) {
    const Pattern& pattern = scan.set->rules[rule].pattern;
    RuleSearch& search = scan.search[rule];
    bool found = false;
    for (size_t index = 0; index < pattern.bytes.size(); ++index) {
      if (pattern.mask[index] != 0xFF) continue;
      if (!found || seen[pattern.bytes[index]] < seen[search.value]) {
        search.index = index;
        search.value = pattern.bytes[index];
        found = true;
      }
    }
    if (found) continue;
    for (size_t index = 0; index < pattern.bytes.size(); ++index) {
      if (pattern.mask[index] == 0) continue;
      search.index = index;
      search.value = pattern.bytes[index] & pattern.mask[index];
      search.mask = pattern.mask[index];
      break;
    }
  }
}

// The first window index from `from` below `limit` where `rule` may match
// (its search byte in place), or `limit`.
size_t find_candidate(const RuleScan& scan, const RuleSearch& search, size_t from, size_t limit) {
  if (from >= limit) return limit;
  const uint8_t* const bytes = scan.window.data() + search.index;
  if (search.mask == 0xFF) {
    const void* hit = std::memchr(bytes + from, search.value, limit - from);
    return hit == nullptr ? limit : static_cast<size_t>(static_cast<const uint8_t*>(hit) - bytes);
  }
  for (size_t index = from; index < limit; ++index) {
    if ((bytes[index] & search.mask) == search.value) return index;
  }
  return limit;
}

bool pattern_matches(const RuleScan& scan, const Pattern& pattern, size_t index) {
  const uint8_t* const bytes = scan.window.data() + index;
  for (size_t at = 0; at < pattern.bytes.size(); ++at) {
    if (!masked_equal(bytes[at], pattern.bytes[at], pattern.mask[at])) return false;
  }
  return true;
}

bool rule_active(const RuleScan& scan, size_t rule) {
  const int64_t limit = scan.set->rules[rule].max_matches;
  return limit < 0 || scan.patched[rule] < limit;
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

// Marks window index `index` as written, keeping its first value `before`.
void mark_pending(RuleScan& scan, size_t index, uint8_t before) {
  if (scan.pending[index] != 0) return;
  scan.pending[index] = 1;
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
    scan.wrote_window = true;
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

// Tries every active rule at window index `index`. False on a failure.
bool visit(RuleScan& scan, size_t index) {
  const int64_t position = scan.base + static_cast<int64_t>(index);
  const int64_t left = scan.size - position;
  for (size_t number = 0; number < scan.set->rules.size(); ++number) {
    const PatchRule& rule = scan.set->rules[number];
    if (!rule_active(scan, number)) continue;
    if (static_cast<int64_t>(rule.pattern.bytes.size()) > left) continue;
    if (!pattern_matches(scan, rule.pattern, index)) continue;
    if (rule.offset < left) {
      bool fine = true;
      if (!rule.expect.bytes.empty() && !guard_holds(scan, rule, position + rule.offset, fine)) {
        if (!fine) return false;
        ++scan.skipped;
        continue;
      }
    } else if (!rule.expect.bytes.empty() &&
               std::any_of(rule.expect.mask.begin(), rule.expect.mask.end(),
                           [](uint8_t mask) { return mask != 0; })) {
      ++scan.skipped;  // the guard's bytes lie past the end
      continue;
    }
    ++scan.patched[number];
    if (!patch_match(scan, rule, position)) return false;
  }
  return true;
}

// True while some rule may still match.
bool any_active(const RuleScan& scan) {
  for (size_t rule = 0; rule < scan.patched.size(); ++rule) {
    if (rule_active(scan, rule)) return true;
  }
  return false;
}

bool commit(RuleScan& scan, size_t final_end);

// Visits window indexes [first, limit) in turn, jumping from candidate to
// candidate. False on a failure.
bool visit_range(RuleScan& scan, size_t first, size_t limit) {
  const auto held = static_cast<size_t>(scan.end - scan.base);
  size_t index = first;
  while (index < limit) {
    size_t next = limit;
    for (size_t rule = 0; rule < scan.search.size(); ++rule) {
      if (!rule_active(scan, rule)) continue;
      RuleSearch& search = scan.search[rule];
      if (!search.known || search.next < index) {
        // Only where the whole pattern lies in the bytes held.
        const size_t length = scan.set->rules[rule].pattern.bytes.size();
        const size_t room = held >= length ? std::min(limit, held - length + 1) : 0;
        const size_t found = find_candidate(scan, search, index, room);
        search.next = found < room ? found : limit;
        search.known = true;
      }
      next = std::min(next, search.next);
    }
    if (next >= limit) break;
    scan.wrote_window = false;
    if (!visit(scan, next)) return false;
    // Nothing below the next position can be written again.
    if (scan.pending_count >= scan.hand_over_at && !commit(scan, next + 1)) return false;
    if (!far_relieve(scan.far)) return far_fault(scan);
    for (RuleSearch& search : scan.search) {
      // A write may have made a match between here and a rule's candidate.
      if (scan.wrote_window || search.next == next) search.known = false;
    }
    index = next + 1;
    if (!any_active(scan)) break;
  }
  // Window indexes move before the next range.
  for (RuleSearch& search : scan.search)
    search.known = false;
  return true;
}

// Drops what is pending at or past `limit`, the file's new end.
void cut_at(RuleScan& scan, int64_t limit) {
  scan.size = std::min(scan.size, limit);
  if (limit < scan.end) {
    const auto from = static_cast<size_t>(std::max<int64_t>(limit - scan.base, 0));
    const auto held = static_cast<size_t>(scan.end - scan.base);
    for (size_t index = from; index < held; ++index) {
      scan.pending_count -= scan.pending[index];
      scan.pending[index] = 0;
    }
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

// Writes the window's bytes [from, to) that are pending to the file, runs
// closer than write_gap as one, and clears them.
bool write_pending(RuleScan& scan, size_t from, size_t to) {
  size_t index = from;
  while (index < to) {
    while (index < to && scan.pending[index] == 0)
      ++index;
    if (index == to) break;
    const size_t begin = index;
    size_t end = index + 1;
    for (size_t gap = 0; index < to && gap <= static_cast<size_t>(write_gap); ++index) {
      if (scan.pending[index] != 0) {
        end = index + 1;
        gap = 0;
        scan.pending[index] = 0;
        --scan.pending_count;
      } else {
        ++gap;
      }
    }
    index = end;
    if (scan.dry_run) continue;
    const auto bytes = std::span(scan.window).subspan(begin, end - begin);
    if (!pwrite_all(scan.fd, bytes, scan.base + static_cast<int64_t>(begin))) return fault(scan);
  }
  return true;
}

// Hands over the pending bytes below window index `final_end` (no later
// position can write them), then writes them to the file. False on a
// failure or a refusing sink.
bool commit(RuleScan& scan, size_t final_end) {
  int64_t now = 0;
  if (!current_size(scan, now)) return false;
  if (now < scan.size) cut_at(scan, now);
  final_end = std::min(final_end, static_cast<size_t>(std::max<int64_t>(
                                      std::min(scan.end, scan.size) - scan.base, 0)));
  scan.changes.clear();
  for (size_t index = 0; index < final_end; ++index) {
    if (scan.pending[index] != 0) {
      scan.changes.push_back(
          {scan.base + static_cast<int64_t>(index), scan.first[index], scan.window[index]});
    }
  }
  if (!hand_over(scan) || !current_size(scan, now)) return false;
  if (now < scan.size) {
    // The file shrank while the sink took the batch: what lies past its new
    // end is neither written nor counted.
    scan.count -= std::count_if(scan.changes.begin(), scan.changes.end(),
                                [now](const ScanChange& change) { return change.offset >= now; });
    cut_at(scan, now);
    final_end = std::min(final_end, static_cast<size_t>(std::max<int64_t>(now - scan.base, 0)));
  }
  if (!write_pending(scan, 0, final_end)) return false;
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

RuleOutcome finish(RuleScan& scan, ScanEnd end, int stop_signal) {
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
  window.bytes.resize(size);
  window.pending.resize(size);
  window.first.resize(size);
  return window;
}

RuleOutcome rule_scan(int fd, const RuleSet& set, RuleWindow& window, const ScanControl& control) {
  RuleScan scan;
  scan.fd = fd;
  scan.set = &set;
  scan.dry_run = control.dry_run;
  scan.sink = control.sink;
  scan.patched.assign(set.rules.size(), 0);
  scan.far.fd = fd;
  if (set.rules.empty() || !std::all_of(set.rules.begin(), set.rules.end(), rule_is_valid)) {
    errno = EINVAL;
    fault(scan);
    return finish(scan, ScanEnd::scan_fault, 0);
  }
  for (const PatchRule& rule : set.rules)
    scan.longest = std::max(scan.longest, rule.pattern.bytes.size());
  if (!current_size(scan, scan.size)) return finish(scan, ScanEnd::scan_fault, 0);
  static_cast<void>(posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL));
  if (window.bytes.size() < 4 * scan.longest + 4 || window.pending.size() != window.bytes.size() ||
      window.first.size() != window.bytes.size()) {
    errno = EINVAL;
    fault(scan);
    return finish(scan, ScanEnd::scan_fault, 0);
  }
  scan.window = window.bytes;
  scan.pending = window.pending;
  std::fill(scan.pending.begin(), scan.pending.end(), uint8_t{0});
  scan.first = window.first;
  // Nothing before `from` can match: the scan starts there.
  scan.base = scan.end = std::clamp<int64_t>(set.from, 0, scan.size);
  size_t next = 0;
  bool ranked = false;
  int64_t reported = 0;
  for (;;) {
    if (!read_step(scan)) return finish(scan, ScanEnd::scan_fault, 0);
    if (!ranked) {
      const auto held = static_cast<size_t>(scan.end - scan.base);
      rank_rules(scan, std::span(scan.window).first(std::min(held, rarity_sample)));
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
    if (done || scan.end >= scan.size || !any_active(scan)) break;
    if (scan.end - scan.base == static_cast<int64_t>(scan.window.size())) {
      if (!commit(scan, next)) return finish(scan, ScanEnd::scan_fault, 0);
      const auto held = static_cast<size_t>(scan.end - scan.base);
      std::memmove(scan.window.data(), scan.window.data() + next, held - next);
      std::memmove(scan.pending.data(), scan.pending.data() + next, held - next);
      std::memset(scan.pending.data() + (held - next), 0, next);
      std::memmove(scan.first.data(), scan.first.data() + next, held - next);
      scan.base += static_cast<int64_t>(next);
      next = 0;
    }
    if (control.stop != nullptr && *control.stop != 0) {
      if (!finish_writes(scan)) return finish(scan, ScanEnd::scan_fault, 0);
      return finish(scan, ScanEnd::scan_stopped, *control.stop);
    }
    const int64_t reached = scan.base + static_cast<int64_t>(next);
    if (control.progress != nullptr && reached > reported) {
      control.progress(control.progress_context, reached, scan.size);
      reported = reached;
    }
  }
  if (!finish_writes(scan)) return finish(scan, ScanEnd::scan_fault, 0);
  return finish(scan, ScanEnd::scan_eof, 0);
}
