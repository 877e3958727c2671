// Ranking the pattern's bytes by how rarely they occur in the file's first
// step: candidates are found by the rarest.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "scan/scan_internal.h"

std::array<size_t, 3> rank_rare_bytes(std::span<const uint8_t> pattern,
                                      std::span<const uint8_t> sample) {
  std::array<uint32_t, 256> seen{};
  for (const uint8_t byte : sample)
    ++seen[byte];
  std::array<size_t, 3> picked{};
  size_t count = 0;
  for (; count < picked.size() && count < pattern.size(); ++count) {
    size_t best = SIZE_MAX;
    for (size_t index = 0; index < pattern.size(); ++index) {
      if (std::find(picked.begin(), picked.begin() + count, index) != picked.begin() + count) {
        continue;
      }
      if (best == SIZE_MAX || seen[pattern[index]] < seen[pattern[best]]) best = index;
    }
    picked[count] = best;
  }
  for (; count < picked.size(); ++count)
    picked[count] = picked[count - 1];
  return picked;
}
