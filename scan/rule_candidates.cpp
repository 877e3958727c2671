#include "scan/rule_candidates.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "scan/scan_internal.h"

namespace {

// The hash of a key: its top hash_bits bits of a multiplication, one bit of
// the group's table each.
constexpr unsigned hash_bits = 16;
constexpr uint32_t hash_factor = 0x9E3779B1U;

uint32_t key_at(const uint8_t* at) {
  uint32_t key = 0;
  std::memcpy(&key, at, sizeof key);
  return key;
}

uint32_t hash_of(uint32_t key) {
  return (key * hash_factor) >> (32 - hash_bits);
}

bool hash_held(const CandidateGroup& group, uint32_t hash) {
  return ((group.hash_bits[hash >> 6] >> (hash & 63)) & 1U) != 0;
}

// True when the rule's first hash_key bytes are fixed on every bit.
bool hashable(const PatchRule& rule) {
  const std::vector<uint8_t>& mask = rule.pattern.mask;
  return mask.size() >= hash_key && std::all_of(mask.begin(), mask.begin() + hash_key,
                                                [](uint8_t bits) { return bits == mask_fixed; });
}

void take_lengths(CandidateGroup& group, const RuleSet& set) {
  group.shortest = SIZE_MAX;
  for (const uint32_t rule : group.rules) {
    const size_t length = set.rules[rule].pattern.bytes.size();
    group.shortest = std::min(group.shortest, length);
    group.longest = std::max(group.longest, length);
  }
}

CandidateGroup needle_group(const RuleSet& set, uint32_t rule, std::span<const uint8_t> sample) {
  const Pattern& pattern = set.rules[rule].pattern;
  CandidateGroup group;
  group.kind = FilterKind::needle;
  group.rules = {rule};
  group.masked = pattern.bytes;
  for (size_t index = 0; index < pattern.bytes.size(); ++index)
    group.masked[index] &= pattern.mask[index];
  const RareBytes rare = rank_rare_bytes(pattern, sample);
  group.needle.length = pattern.bytes.size();
  group.needle.literal = pattern_is_literal(pattern);
  group.needle.rare = rare.index;
  group.needle.rare_masked = rare.masked;
  return group;  // the needle's pointers are set once the group has its place
}

// The rules, sorted by their first bytes under their masks so that rules
// alike share a bucket, in multi_buckets buckets as even as can be.
CandidateGroup bucket_group(const RuleSet& set, std::vector<uint32_t> rules) {
  CandidateGroup group;
  group.kind = FilterKind::buckets;
  group.rules = rules;
  const auto prefix = [&set](uint32_t rule) {
    const Pattern& pattern = set.rules[rule].pattern;
    std::array<uint16_t, multi_slots> key{};
    for (size_t slot = 0; slot < multi_slots && slot < pattern.bytes.size(); ++slot) {
      key[slot] = static_cast<uint16_t>((pattern.bytes[slot] & pattern.mask[slot]) << 8 |
                                        pattern.mask[slot]);
    }
    return key;
  };
  std::stable_sort(rules.begin(), rules.end(),
                   [&prefix](uint32_t one, uint32_t other) { return prefix(one) < prefix(other); });
  const size_t count = rules.size();
  for (size_t bucket = 0; bucket < multi_buckets; ++bucket) {
    const size_t begin = bucket * count / multi_buckets;
    const size_t end = (bucket + 1) * count / multi_buckets;
    for (size_t at = begin; at < end; ++at) {
      const Pattern& pattern = set.rules[rules[at]].pattern;
      for (size_t slot = 0; slot < multi_slots; ++slot) {
        if (slot < pattern.bytes.size()) {
          multi_allow(group.tables, slot, bucket, pattern.bytes[slot], pattern.mask[slot]);
        } else {
          multi_allow(group.tables, slot, bucket, 0, mask_any);
        }
      }
      group.bucket_rules[bucket].push_back(rules[at]);
    }
    std::sort(group.bucket_rules[bucket].begin(), group.bucket_rules[bucket].end());
  }
  return group;
}

CandidateGroup hashed_group(const RuleSet& set, std::vector<uint32_t> rules) {
  CandidateGroup group;
  group.kind = FilterKind::hashed;
  group.rules = std::move(rules);
  group.hash_bits.assign((size_t{1} << hash_bits) / 64, 0);
  for (const uint32_t rule : group.rules) {
    const uint32_t key = key_at(set.rules[rule].pattern.bytes.data());
    const uint32_t hash = hash_of(key);
    group.hash_bits[hash >> 6] |= uint64_t{1} << (hash & 63);
    group.keys.emplace_back(key, rule);
  }
  std::sort(group.keys.begin(), group.keys.end());
  return group;
}

// The first index in [from, room) whose key's hash is in the group's table,
// or room; the bytes hold every key from there.
size_t hashed_find(const CandidateGroup& group, const uint8_t* bytes, size_t from, size_t room) {
  const uint64_t* const table = group.hash_bits.data();
  const auto held = [table](const uint8_t* at) {
    const uint32_t hash = hash_of(key_at(at));
    return ((table[hash >> 6] >> (hash & 63)) & 1U) != 0;
  };
  size_t index = from;
  for (; index + 4 <= room; index += 4) {
    const uint8_t* const at = bytes + index;
    if (held(at) || held(at + 1) || held(at + 2) || held(at + 3)) break;
  }
  for (; index < room; ++index) {
    if (held(bytes + index)) return index;
  }
  return room;
}

}  // namespace

void plan_candidates(RuleCandidates& candidates, const RuleSet& set,
                     std::span<const uint8_t> sample, ScanPath path) {
  candidates.kernels = &search_kernels(path);
  candidates.multi = &multi_kernels(path);
  candidates.groups.clear();
  const auto count = static_cast<uint32_t>(set.rules.size());
  std::vector<uint32_t> rest;
  std::vector<uint32_t> hashed;
  for (uint32_t rule = 0; rule < count; ++rule) {
    if (count > bucket_group_most && hashable(set.rules[rule])) {
      hashed.push_back(rule);
    } else {
      rest.push_back(rule);
    }
  }
  if (!hashed.empty()) candidates.groups.push_back(hashed_group(set, std::move(hashed)));
  if (rest.size() <= needle_groups_most) {
    for (const uint32_t rule : rest)
      candidates.groups.push_back(needle_group(set, rule, sample));
  } else {
    for (size_t at = 0; at < rest.size(); at += bucket_group_most) {
      const size_t end = std::min(rest.size(), at + bucket_group_most);
      candidates.groups.push_back(
          bucket_group(set, std::vector<uint32_t>(rest.begin() + static_cast<ptrdiff_t>(at),
                                                  rest.begin() + static_cast<ptrdiff_t>(end))));
    }
  }
  candidates.group_of.assign(count, 0);
  for (size_t number = 0; number < candidates.groups.size(); ++number) {
    CandidateGroup& group = candidates.groups[number];
    take_lengths(group, set);
    group.needle.bytes = group.masked.data();
    group.needle.mask =
        group.kind == FilterKind::needle ? set.rules[group.rules[0]].pattern.mask.data() : nullptr;
    for (const uint32_t rule : group.rules) {
      candidates.group_of[rule] = static_cast<uint32_t>(number);
      if (set.rules[rule].max_matches != 0) ++group.alive;
    }
  }
}

size_t group_find(const RuleCandidates& candidates, const CandidateGroup& group,
                  std::span<const uint8_t> bytes, size_t from, size_t limit) {
  const size_t held = bytes.size();
  const size_t room = held >= group.shortest ? std::min(limit, held - group.shortest + 1) : 0;
  if (from >= room) return limit;
  switch (group.kind) {
    case FilterKind::needle: {
      const size_t found =
          find_match(group.needle, *candidates.kernels, bytes.data(), from, room - 1);
      return found < room ? found : limit;
    }
    case FilterKind::buckets: {
      // The tables look at multi_slots bytes from each position: the last
      // positions, where fewer are held, are candidates as they are.
      const size_t tabled = held >= multi_slots ? std::min(room, held - multi_slots + 1) : 0;
      if (from < tabled) {
        const size_t found = candidates.multi->find(group.tables, bytes.data(), from, tabled - 1);
        if (found < tabled) return found;
        from = tabled;
      }
      return from < room ? from : limit;
    }
    case FilterKind::hashed: {
      // Every rule of the group is at least hash_key bytes long.
      const size_t found = hashed_find(group, bytes.data(), from, room);
      return found < room ? found : limit;
    }
  }
  return limit;
}

void group_rules_at(const CandidateGroup& group, std::span<const uint8_t> bytes, size_t index,
                    std::vector<uint32_t>& rules) {
  switch (group.kind) {
    case FilterKind::needle:
      rules.push_back(group.rules[0]);
      return;
    case FilterKind::buckets: {
      const uint8_t buckets = index + multi_slots <= bytes.size()
                                  ? multi_buckets_at(group.tables, bytes.data() + index)
                                  : uint8_t{0xFF};
      for (size_t bucket = 0; bucket < multi_buckets; ++bucket) {
        if ((buckets >> bucket & 1U) == 0) continue;
        const std::vector<uint32_t>& in_bucket = group.bucket_rules[bucket];
        rules.insert(rules.end(), in_bucket.begin(), in_bucket.end());
      }
      return;
    }
    case FilterKind::hashed: {
      if (index + hash_key > bytes.size()) return;
      const uint32_t key = key_at(bytes.data() + index);
      if (!hash_held(group, hash_of(key))) return;
      const auto first = std::lower_bound(group.keys.begin(), group.keys.end(),
                                          std::pair<uint32_t, uint32_t>{key, 0});
      for (auto at = first; at != group.keys.end() && at->first == key; ++at)
        rules.push_back(at->second);
      return;
    }
  }
}
