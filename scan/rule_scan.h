// The scan of a rule set: every position of the file in turn, every rule in
// its order at each, each compared with the file as the earlier writes left
// it. Files and bytes only, no messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "scan/rule.h"
#include "scan/scan.h"

struct RuleOutcome {
  ScanOutcome scan;     // the count is that of bytes written (or, dry, to be written)
  int64_t skipped = 0;  // matches left alone because their guard failed
};

// The memory of a rule scan: its window and what it knows of each byte
// there. Made before the scan, so that a run that lacks the memory fails
// before anything else is made.
struct RuleWindow {
  std::unique_ptr<uint8_t[]> bytes;
  std::unique_ptr<uint64_t[]> pending;  // a bit a byte of `bytes`
  std::unique_ptr<uint8_t[]> first;
  size_t size = 0;  // the bytes of `bytes` and of `first`
};

// The window for `set` (at least 1 MiB, and 4 x its longest pattern + 4).
// Throws std::bad_alloc when there is no memory for it.
RuleWindow rule_window(const RuleSet& set);

// Applies `set` to the file open on `fd` (every rule valid, see rule_is_valid):
// for each position p from set.from on, below set.to, for each rule in turn
// that has not reached its max_matches, where the bytes at p match the
// rule's pattern and its guard holds at p + offset, the rule's bytes are
// written from p + offset on, one replacement a byte whose write mask is not
// 0, none at or past the end of the file. Later positions and later rules see
// what was written. The scan ends at the end of the file, or once no rule can
// match any more (every one at its limit, or set.to reached).
//
// The control works as for patch_scan: the sink takes every replacement, in
// the order they happen (the same byte may come more than once), before it
// reaches the file; a dry run writes nothing and keeps what lies past its
// window in memory or, beyond a few MiB, in an unlinked temporary file in
// TMPDIR (or /tmp); a stop request is looked at between steps of the read and
// leaves the file holding exactly the replacements counted. The file's size
// is taken before each write-back: nothing is written at or past it, and what
// is dropped so is not counted. Closes `fd` in every case.
RuleOutcome rule_scan(int fd, const RuleSet& set, struct RuleWindow& window,
                      const ScanControl& control = {});
