// Ranking the pattern's bytes by how rarely they occur in the file's first
// step: candidates are found by the rarest of those that must match exactly,
// or, in a pattern that has none, of those partly fixed, taken together.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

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

// Of the pattern's bytes, the rarest this many are weighed together.
constexpr size_t rank_choices = 16;

// The matches of the rarest byte in the sample that the others are weighed at.
constexpr size_t rank_matches = 4096;

// The eligible indexes of the pattern, the rarest in the sample first (the
// lower index first among equals), at most `most` of them.
std::vector<size_t> rarest_first(const Pattern& pattern, Counts& counts,
                                 const std::function<bool(size_t)>& eligible, size_t most) {
  std::vector<std::pair<uint32_t, size_t>> ranked;
  for (size_t index = 0; index < pattern.bytes.size(); ++index) {
    if (eligible(index))
      ranked.emplace_back(counts.of(pattern.bytes[index], pattern.mask[index]), index);
  }
  const size_t kept = std::min(most, ranked.size());
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<ptrdiff_t>(kept), ranked.end());
  std::vector<size_t> indexes;
  for (size_t at = 0; at < kept; ++at)
    indexes.push_back(ranked[at].second);
  return indexes;
}

// Whether the sample's byte `distance` from sample index `at` holds the
// pattern's byte at `index`; a byte outside the sample may.
bool holds(const Pattern& pattern, std::span<const uint8_t> sample, size_t at, ptrdiff_t distance,
           size_t index) {
  const ptrdiff_t where = static_cast<ptrdiff_t>(at) + distance;
  if (where < 0 || where >= static_cast<ptrdiff_t>(sample.size())) return true;
  return (sample[static_cast<size_t>(where)] & pattern.mask[index]) == pattern.bytes[index];
}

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
  const std::vector<size_t> choices = rarest_first(pattern, counts, eligible, rank_choices);
  if (choices.empty()) return rare;
  // The rarest byte first; then, one at a time, the choice that matches least
  // often where one taken already matches (the most often over those taken):
  // bytes side by side in a word match together far more often than their
  // counts alone tell. Among equals the rarer first.
  const auto matches_of = [&](size_t index) {
    std::vector<size_t> where;  // sample indexes where the byte at `index` matches
    for (size_t at = 0; at < sample.size() && where.size() < rank_matches; ++at) {
      if ((sample[at] & mask[index]) == pattern.bytes[index]) where.push_back(at);
    }
    return where;
  };
  // How often the byte at `index` matches where the one taken at `taken`
  // does (at the sample indexes `where`), as a share of those.
  const auto together = [&](size_t taken, const std::vector<size_t>& where, size_t index) {
    if (where.empty()) return 0.0;
    const ptrdiff_t distance = static_cast<ptrdiff_t>(index) - static_cast<ptrdiff_t>(taken);
    const auto held = std::count_if(where.begin(), where.end(), [&](size_t at) {
      return holds(pattern, sample, at, distance, index);
    });
    return static_cast<double>(held) / static_cast<double>(where.size());
  };
  std::array<std::vector<size_t>, 2> where{matches_of(choices[0]), {}};
  rare.index[0] = choices[0];
  size_t count = 1;
  for (; count < rare.index.size() && count < choices.size(); ++count) {
    size_t best = SIZE_MAX;
    double best_share = 0.0;
    for (const size_t index : choices) {
      if (std::find(rare.index.begin(), rare.index.begin() + count, index) !=
          rare.index.begin() + count) {
        continue;
      }
      double share = 0.0;
      for (size_t taken = 0; taken < count; ++taken)
        share = std::max(share, together(rare.index[taken], where[taken], index));
      if (best == SIZE_MAX || share < best_share) {
        best = index;
        best_share = share;
      }
    }
    rare.index[count] = best;
    if (count < where.size()) where[count] = matches_of(best);
  }
  for (; count < rare.index.size(); ++count)
    rare.index[count] = rare.index[count - 1];
  return rare;
}
