#include "scan/rule_candidates.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "scan/scan_internal.h"

namespace {

// The hash of a key: its top hash_bits bits of a multiplication, one bit of
// the group's table each.
constexpr unsigned hash_bits = 16;
constexpr uint64_t hash_factor = 0x9E3779B97F4A7C15U;

// The first `length` bytes from `at` (1 to 8), the first lowest.
uint64_t key_of(const uint8_t* at, size_t length) {
  uint64_t key = 0;
  for (size_t index = length; index-- > 0;)
    key = key << 8 | at[index];
  return key;
}

// The same, when 8 bytes from `at` may be read.
uint64_t key_within(const uint8_t* at, uint64_t key_mask) {
  uint64_t word = 0;
  std::memcpy(&word, at, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word & key_mask;
}

uint32_t hash_of(uint64_t key) {
  return static_cast<uint32_t>((key * hash_factor) >> (64 - hash_bits));
}

bool hash_held(const CandidateGroup& group, uint32_t hash) {
  return ((group.hash_bits[hash >> 6] >> (hash & 63)) & 1U) != 0;
}

// The first slot of the group's table that `key` may be in.
size_t slot_of(const CandidateGroup& group, uint64_t key) {
  return static_cast<size_t>((key * hash_factor) >> (64 - group.slot_bits));
}

// How many of the rule's first bytes, up to hash_key_most, are fixed on
// every bit.
size_t fixed_prefix(const PatchRule& rule) {
  const std::vector<uint8_t>& mask = rule.pattern.mask;
  size_t length = 0;
  while (length < mask.size() && length < hash_key_most && mask[length] == mask_fixed)
    ++length;
  return length;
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

// The rules (each with at least `key_length` fixed first bytes) by a hash of
// those bytes.
CandidateGroup hashed_group(const RuleSet& set, std::vector<uint32_t> rules, size_t key_length) {
  CandidateGroup group;
  group.kind = FilterKind::hashed;
  group.rules = std::move(rules);
  group.key_length = key_length;
  group.key_mask = key_length == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * key_length)) - 1;
  constexpr size_t hashes = size_t{1} << hash_bits;
  group.hash_bits.assign(hashes / 64, 0);
  for (const uint32_t rule : group.rules) {
    const uint64_t key = key_of(set.rules[rule].pattern.bytes.data(), key_length);
    const uint32_t hash = hash_of(key);
    group.hash_bits[hash >> 6] |= uint64_t{1} << (hash & 63);
    group.keys.emplace_back(key, rule);
  }
  std::sort(group.keys.begin(), group.keys.end());
  size_t distinct = 0;
  for (size_t at = 0; at < group.keys.size(); ++at)
    distinct += at == 0 || group.keys[at].first != group.keys[at - 1].first;
  group.slot_bits = static_cast<unsigned>(std::bit_width(std::max<size_t>(2 * distinct, 16) - 1));
  group.slots.assign(size_t{1} << group.slot_bits, {});
  for (size_t at = 0; at < group.keys.size();) {
    size_t end = at + 1;
    while (end < group.keys.size() && group.keys[end].first == group.keys[at].first)
      ++end;
    size_t slot = slot_of(group, group.keys[at].first);
    while (group.slots[slot].end != 0)
      slot = (slot + 1) & (group.slots.size() - 1);
    group.slots[slot] = {group.keys[at].first, static_cast<uint32_t>(at),
                         static_cast<uint32_t>(end)};
    at = end;
  }
  return group;
}

// The first index in [from, room) whose key's hash is in the group's table,
// or room; the `held` bytes hold every key from there.
size_t hashed_find(const CandidateGroup& group, const uint8_t* bytes, size_t held, size_t from,
                   size_t room) {
  const uint64_t* const table = group.hash_bits.data();
  const uint64_t key_mask = group.key_mask;
  const auto in_table = [table](uint64_t key) {
    const uint32_t hash = hash_of(key);
    return ((table[hash >> 6] >> (hash & 63)) & 1U) != 0;
  };
  // Eight bytes are read from each position while they are held.
  const size_t wide = std::min(room, held >= 8 ? held - 7 : 0);
  size_t index = from;
  for (; index + 4 <= wide; index += 4) {
    const uint8_t* const at = bytes + index;
    if (in_table(key_within(at, key_mask)) || in_table(key_within(at + 1, key_mask)) ||
        in_table(key_within(at + 2, key_mask)) || in_table(key_within(at + 3, key_mask))) {
      break;
    }
  }
  for (; index < wide; ++index) {
    if (in_table(key_within(bytes + index, key_mask))) return index;
  }
  for (; index < room; ++index) {
    if (in_table(key_of(bytes + index, group.key_length))) return index;
  }
  return room;
}

// Whether `count` rules are better found each on its own than by the tables
// of `group`: when the tables take many positions of the sample as
// candidates. A pass of the tables costs about what three passes by rare
// bytes do, and a candidate about what such a pass over 500 bytes does.
bool needles_better(const CandidateGroup& group, size_t count, std::span<const uint8_t> sample) {
  if (sample.size() < multi_slots) return false;
  size_t taken = 0;
  for (size_t index = 0; index + multi_slots <= sample.size(); ++index)
    taken += multi_buckets_at(group.tables, sample.data() + index) != 0;
  // Needles win once 500 * taken / size > count - 3.
  return 500 * taken > (count - 3) * sample.size();
}

}  // namespace

void plan_candidates(RuleCandidates& candidates, const RuleSet& set,
                     std::span<const uint8_t> sample, ScanPath path) {
  candidates.kernels = &search_kernels(path);
  candidates.multi = &multi_kernels(path);
  candidates.groups.clear();
  const auto count = static_cast<uint32_t>(set.rules.size());
  // Hashed: rules with hash_key_most fixed first bytes by those, the others
  // with at least hash_key_least by as many as they all have. Keys that long
  // tell the rules apart better than shorter ones; two groups are two
  // passes, so one group takes both when the longer would be the smaller.
  std::vector<uint32_t> rest;
  std::vector<uint32_t> longer;
  std::vector<uint32_t> shorter;
  size_t shorter_key = hash_key_most;
  for (uint32_t rule = 0; rule < count; ++rule) {
    const size_t prefix = count > bucket_group_most ? fixed_prefix(set.rules[rule]) : 0;
    if (prefix == hash_key_most) {
      longer.push_back(rule);
    } else if (prefix >= hash_key_least) {
      shorter.push_back(rule);
      shorter_key = std::min(shorter_key, prefix);
    } else {
      rest.push_back(rule);
    }
  }
  if (!shorter.empty() && longer.size() < shorter.size()) {
    shorter.insert(shorter.end(), longer.begin(), longer.end());
    std::sort(shorter.begin(), shorter.end());
    longer.clear();
  }
  if (!longer.empty()) candidates.groups.push_back(hashed_group(set, longer, hash_key_most));
  if (!shorter.empty()) candidates.groups.push_back(hashed_group(set, shorter, shorter_key));
  std::vector<CandidateGroup> buckets;
  if (rest.size() > needle_groups_most) {
    for (size_t at = 0; at < rest.size(); at += bucket_group_most) {
      const size_t end = std::min(rest.size(), at + bucket_group_most);
      buckets.push_back(
          bucket_group(set, std::vector<uint32_t>(rest.begin() + static_cast<ptrdiff_t>(at),
                                                  rest.begin() + static_cast<ptrdiff_t>(end))));
    }
  }
  if (rest.size() <= needle_groups_most ||
      (buckets.size() == 1 && rest.size() <= needle_groups_tried &&
       needles_better(buckets[0], rest.size(), sample))) {
    for (const uint32_t rule : rest)
      candidates.groups.push_back(needle_group(set, rule, sample));
  } else {
    for (CandidateGroup& group : buckets)
      candidates.groups.push_back(std::move(group));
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
      // Every rule of the group is at least key_length bytes long.
      const size_t found = hashed_find(group, bytes.data(), held, from, room);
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
      const size_t from = rules.size();
      const uint8_t buckets = index + multi_slots <= bytes.size()
                                  ? multi_buckets_at(group.tables, bytes.data() + index)
                                  : uint8_t{0xFF};
      for (size_t bucket = 0; bucket < multi_buckets; ++bucket) {
        if ((buckets >> bucket & 1U) == 0) continue;
        const std::vector<uint32_t>& in_bucket = group.bucket_rules[bucket];
        rules.insert(rules.end(), in_bucket.begin(), in_bucket.end());
      }
      if (std::popcount(buckets) > 1)
        std::sort(rules.begin() + static_cast<ptrdiff_t>(from), rules.end());
      return;
    }
    case FilterKind::hashed: {
      if (index + group.key_length > bytes.size()) return;
      const uint64_t key = index + 8 <= bytes.size()
                               ? key_within(bytes.data() + index, group.key_mask)
                               : key_of(bytes.data() + index, group.key_length);
      const uint32_t hash = hash_of(key);
      if (!hash_held(group, hash)) return;
      for (size_t slot = slot_of(group, key); group.slots[slot].end != 0;
           slot = (slot + 1) & (group.slots.size() - 1)) {
        const HashSlot& found = group.slots[slot];
        if (found.key != key) continue;
        for (uint32_t at = found.begin; at < found.end; ++at)
          rules.push_back(group.keys[at].second);
        return;
      }
      return;
    }
  }
}
