// Ranking the pattern's bytes by how rarely they occur in the file's first
// step: candidates are found by the rarest of those that must match exactly,
// or, in a pattern that has none, of those partly fixed.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "scan/pattern.h"
#include "scan/scan_internal.h"

namespace {

// How often each byte occurs in the sample, and, per mask once asked for, how
// often each masked value does.
struct Counts {
  std::array<uint32_t, 256> seen{};
  std::array<std::unique_ptr<std::array<uint32_t, 256>>, 256> masked;

  uint32_t of(uint8_t value, uint8_t mask) {
    if (mask == mask_fixed) return seen[value];
    std::unique_ptr<std::array<uint32_t, 256>>& counts = masked[mask];
    if (!counts) {
      counts = std::make_unique<std::array<uint32_t, 256>>();
      for (size_t byte = 0; byte < seen.size(); ++byte)
        (*counts)[byte & mask] += seen[byte];
    }
    return (*counts)[value & mask];
  }
};

}  // namespace

RareBytes rank_rare_bytes(const Pattern& pattern, std::span<const uint8_t> sample) {
  Counts counts;
  for (const uint8_t byte : sample)
    ++counts.seen[byte];
  RareBytes rare;
  const std::span<const uint8_t> mask = pattern.mask;
  rare.masked =
      std::none_of(mask.begin(), mask.end(), [](uint8_t bits) { return bits == mask_fixed; });
  const auto eligible = [&](size_t index) {
    return rare.masked ? mask[index] != mask_any : mask[index] == mask_fixed;
  };
  size_t count = 0;
  for (; count < rare.index.size(); ++count) {
    size_t best = SIZE_MAX;
    uint32_t best_seen = 0;
    for (size_t index = 0; index < pattern.bytes.size(); ++index) {
      if (!eligible(index) || std::find(rare.index.begin(), rare.index.begin() + count, index) !=
                                  rare.index.begin() + count) {
        continue;
      }
      const uint32_t seen = counts.of(pattern.bytes[index], mask[index]);
      if (best == SIZE_MAX || seen < best_seen) {
        best = index;
        best_seen = seen;
      }
    }
    if (best == SIZE_MAX) break;  // fewer bytes to choose from
    rare.index[count] = best;
  }
  for (; count < rare.index.size() && count > 0; ++count)
    rare.index[count] = rare.index[count - 1];
  return rare;
}
