// The patch scan done the literal way, over bytes in memory: one window per
// position, compared after every earlier replacement. The fast scan must give
// exactly its bytes, its count and its list of replacements.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "scan/scan.h"

// Takes no notice of the replacements.
struct IgnoreChanges {
  void operator()(const ScanChange&) const {}
};

// Visits p = 0, 1, ... while p + length <= size; where every file[p + i]
// matches pattern[i] under mask[i] ((file[p + i] & mask[i]) == (pattern[i] &
// mask[i])), the byte at p + offset becomes `code` and is counted, unless that
// lies at or past the end (the size never changes). An empty pattern changes
// nothing. Stops after `max_count` replacements when that is not negative.
// Each replacement is handed to `on_change` as it happens. Returns the count.
template <typename OnChange = IgnoreChanges>
int64_t reference_scan_masked(std::vector<uint8_t>& file, std::span<const uint8_t> pattern,
                              std::span<const uint8_t> mask, int64_t offset, uint8_t code,
                              int64_t max_count = -1, OnChange on_change = {}) {
  const auto size = static_cast<int64_t>(file.size());
  const auto length = static_cast<int64_t>(pattern.size());
  int64_t count = 0;
  if (length == 0) return 0;
  for (int64_t position = 0; position + length <= size; ++position) {
    if (count == max_count) break;
    bool equal = true;
    for (int64_t index = 0; index < length; ++index) {
      const auto at = static_cast<size_t>(index);
      if (((file[static_cast<size_t>(position + index)] ^ pattern[at]) & mask[at]) != 0) {
        equal = false;
        break;
      }
    }
    if (!equal || offset >= size - position) continue;
    uint8_t& byte = file[static_cast<size_t>(position + offset)];
    on_change(ScanChange{position + offset, byte, code});
    byte = code;
    ++count;
  }
  return count;
}

// The same for a pattern whose every byte must match exactly.
template <typename OnChange = IgnoreChanges>
int64_t reference_scan(std::vector<uint8_t>& file, std::span<const uint8_t> pattern, int64_t offset,
                       uint8_t code, int64_t max_count = -1, OnChange on_change = {}) {
  const std::vector<uint8_t> exact(pattern.size(), 0xFF);
  return reference_scan_masked(file, pattern, exact, offset, code, max_count, on_change);
}

// Whether the pattern matches at some position of `file` as it is: the
// reference's first replacement, made on a copy.
inline bool reference_found(std::vector<uint8_t> file, std::span<const uint8_t> pattern,
                            std::span<const uint8_t> mask) {
  return reference_scan_masked(file, pattern, mask, 0, 0, 1) == 1;
}
