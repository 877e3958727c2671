// A patch made elsewhere, applied forward to a file: every recorded byte is
// checked first, then the ones still to change are written. Files and bytes
// only, no messages.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "scan/scan.h"

struct ApplyOutcome {
  ScanOutcome scan;           // the count is that of bytes written (dry: to be written)
  int64_t done = 0;           // bytes that held their new value already, left alone
  bool refused = false;       // a byte held neither value (or lay past the end): nothing written
  ScanChange refused_change;  // the record of that byte
  bool past_end = false;      // it lay at or past the end of the file
  uint8_t found = 0;          // what the byte held
};

// Checks `changes` (offsets strictly growing) against the file open on `fd`:
// reads every recorded byte; fills `wanted` with the changes whose byte holds
// `before` and counts those holding `after` as done. When one holds neither,
// or lies past the end, the outcome says which (`refused`). A fault with
// EINVAL when the offsets do not grow. Leaves `fd` open.
ApplyOutcome apply_check(int fd, std::span<const ScanChange> changes,
                         std::vector<ScanChange>& wanted);

// Writes `wanted` (from apply_check) to the file open on `fd`: in batches of
// at most 65,536, each handed to the sink of `control` before its bytes
// reach the file; a dry run writes nothing. A stop request is looked at
// between batches. A live run that wrote anything makes the file durable.
// Counts into `outcome`; closes `fd` in every case.
void apply_write(int fd, std::span<const ScanChange> wanted, const ScanControl& control,
                 ApplyOutcome& outcome);
