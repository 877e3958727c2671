#include "scan/rule_candidates.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>

#include "scan/rule_scan_testing.h"
#include "scan/scan_internal.h"

size_t rule_candidates_testing_tables = 0;

namespace {

// The most tables a hashed group has.
constexpr size_t max_tables = 6;

// Beyond this many positions, refresh_hits forgets instead.
constexpr size_t refreshed_most = 24;
static_assert(refreshed_most < 64);

bool hash_held(const HashTable& table, uint64_t key) {
  return table.held[hash_of(key)] != 0;
}

// Where a floating table's directory has its rules whose keys' hashes have
// the directory top `top` and begin at `offset` in their patterns: one of
// twice as many places as its tops, so that the rules of a top are mostly
// apart by their offsets.
size_t floating_slot(unsigned directory_bits, uint32_t top, size_t offset) {
  static_assert(floating_offset_most < 64);
  const uint64_t both = uint64_t{top} << 6 | offset;
  return static_cast<size_t>((both * hash_factor) >> (64 - (directory_bits + 1)));
}

// The fixed bytes in a row of `rule`'s pattern from `offset` on, up to
// hash_key_most.
size_t fixed_run(const PatchRule& rule, size_t offset) {
  const std::vector<uint8_t>& mask = rule.pattern.mask;
  size_t length = 0;
  while (offset + length < mask.size() && length < hash_key_most &&
         mask[offset + length] == mask_fixed) {
    ++length;
  }
  return length;
}

// The bits a byte's mask fixes (most masks fix all or none: this build's
// targets may count bits by a call).
constexpr size_t fixed_bits(uint8_t mask) {
  return mask == mask_fixed ? 8 : mask == mask_any ? 0 : static_cast<size_t>(std::popcount(mask));
}
static_assert(fixed_bits(0xFF) == 8 && fixed_bits(0x0F) == 4 && fixed_bits(0) == 0);

// The first byte of `rule`'s pattern that fixes some bit (its length when
// none does).
size_t first_fixed(const PatchRule& rule) {
  const std::vector<uint8_t>& mask = rule.pattern.mask;
  return static_cast<size_t>(
      std::find_if(mask.begin(), mask.end(), [](uint8_t bits) { return bits != mask_any; }) -
      mask.begin());
}

// The furthest offset, up to `most`, at which some pattern of `rules` has a
// byte.
size_t offsets_held(const RuleSet& set, const std::vector<uint32_t>& rules, size_t most) {
  size_t longest = 0;
  for (const uint32_t rule : rules)
    longest = std::max(longest, set.rules[rule].pattern.bytes.size());
  return std::min(most, longest == 0 ? 0 : longest - 1);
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
  group.rules = Shared<uint32_t>({rule});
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

// The offset, up to bucket_offset_most, of the multi_slots bytes of the
// patterns of `rules` by which buckets tell them best: where the most of
// them fix some bit (a rule that fixes none lets its bucket take every
// position), then where they fix the most bits, then the first.
size_t bucket_offset(const RuleSet& set, const std::vector<uint32_t>& rules) {
  size_t best = 0;
  std::pair<size_t, size_t> best_score{0, 0};
  const size_t last = offsets_held(set, rules, bucket_offset_most);
  for (size_t offset = 0; offset <= last; ++offset) {
    std::pair<size_t, size_t> score{0, 0};  // the rules fixing some bit, and the bits
    for (const uint32_t rule : rules) {
      const std::vector<uint8_t>& mask = set.rules[rule].pattern.mask;
      size_t bits = 0;
      for (size_t at = offset; at < mask.size() && at < offset + multi_slots; ++at)
        bits += fixed_bits(mask[at]);
      score.first += bits != 0;
      score.second += bits;
    }
    if (score > best_score) {
      best = offset;
      best_score = score;
    }
  }
  return best;
}

// The rules, sorted by their bytes from the group's offset (bucket_offset)
// under their masks so that rules alike share a bucket, in multi_buckets
// buckets as even as can be.
CandidateGroup bucket_group(const RuleSet& set, std::vector<uint32_t> rules) {
  CandidateGroup group;
  group.kind = FilterKind::buckets;
  group.rules = Shared<uint32_t>(rules);
  group.bucket_offset = bucket_offset(set, rules);
  const size_t offset = group.bucket_offset;
  const auto prefix = [&set, offset](uint32_t rule) {
    const Pattern& pattern = set.rules[rule].pattern;
    std::array<uint16_t, multi_slots> key{};
    for (size_t slot = 0; slot < multi_slots && offset + slot < pattern.bytes.size(); ++slot) {
      const size_t at = offset + slot;
      key[slot] =
          static_cast<uint16_t>((pattern.bytes[at] & pattern.mask[at]) << 8 | pattern.mask[at]);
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
        const size_t index = offset + slot;
        if (index < pattern.bytes.size()) {
          multi_allow(group.tables, slot, bucket, pattern.bytes[index], pattern.mask[index]);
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

uint64_t mask_of(size_t key_length) {
  return key_length == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * key_length)) - 1;
}

// The 8 bytes of `pattern` from `offset` on (those it has) as a word and its
// mask, as the bytes at a candidate are compared with them.
PatternHead head_at(const Pattern& pattern, size_t offset) {
  PatternHead head;
  for (size_t at = std::min(pattern.bytes.size(), offset + 8); at-- > offset;) {
    head.head = head.head << 8 | (pattern.bytes[at] & pattern.mask[at]);
    head.mask = head.mask << 8 | pattern.mask[at];
  }
  return head;
}

// The offset, up to shape_offset_most and no further than 8 bytes past the
// key's, of the 8 bytes of the patterns of `rules` that fix the most bits
// outside the key of `table` (the key tells apart only the rules whose
// keys' hashes collide), the rules counted; of those alike, the one that
// fixes the most bits, then the first.
size_t head_offset(const RuleSet& set, const std::vector<uint32_t>& rules, const HashTable& table) {
  const auto in_key = [&table](size_t at) {
    return at >= table.key_offset && at < table.key_offset + 8 &&
           (table.key_mask >> (8 * (at - table.key_offset)) & 0xFF) != 0;
  };
  const size_t last =
      offsets_held(set, rules, std::min(shape_offset_most, table.key_offset + hash_key_most));
  // The bits fixed at each byte, outside the key and all, by the rules (a
  // sample of them evenly spread, when they are many).
  std::vector<std::pair<size_t, size_t>> at_byte(last + 8);
  const size_t stride = std::max<size_t>(1, rules.size() / 4096);
  for (size_t index = 0; index < rules.size(); index += stride) {
    const std::vector<uint8_t>& mask = set.rules[rules[index]].pattern.mask;
    for (size_t at = 0; at < mask.size() && at < at_byte.size(); ++at) {
      const size_t fixed = fixed_bits(mask[at]);
      at_byte[at].first += in_key(at) ? 0 : fixed;
      at_byte[at].second += fixed;
    }
  }
  size_t best = 0;
  std::pair<size_t, size_t> best_bits{0, 0};
  for (size_t offset = 0; offset <= last; ++offset) {
    std::pair<size_t, size_t> bits{0, 0};
    for (size_t at = offset; at < offset + 8; ++at) {
      bits.first += at_byte[at].first;
      bits.second += at_byte[at].second;
    }
    if (bits > best_bits) {
      best = offset;
      best_bits = bits;
    }
  }
  return best;
}

// The offset, up to floating_offset_most, of the first hash_key_least or
// more fixed bytes in a row of `rule`'s pattern; SIZE_MAX when there are none.
size_t floating_offset(const PatchRule& rule) {
  const std::vector<uint8_t>& mask = rule.pattern.mask;
  size_t run = 0;  // fixed bytes in a row up to `at`
  for (size_t at = 0; at < mask.size(); ++at) {
    run = mask[at] == mask_fixed ? run + 1 : 0;
    if (run == hash_key_least) {
      const size_t offset = at + 1 - run;
      return offset <= floating_offset_most ? offset : SIZE_MAX;
    }
  }
  return SIZE_MAX;
}

// The top bits of a hash that place it in a directory of about twice as
// many places as the `distinct` hashes held.
unsigned directory_bits_of(size_t distinct) {
  return std::clamp(static_cast<unsigned>(std::bit_width(2 * distinct - 1)), 4U, hash_bits);
}

// Sets `hash` in the byte map `held`, counting in `distinct` the hashes it
// holds.
void hold(std::vector<uint8_t>& held, uint32_t hash, size_t& distinct) {
  distinct += held[hash] == 0;
  held[hash] = 1;
}

// Gives `table`, of keys of fixed bytes in a row, the longer keys of its
// `rules` that fix more in a row than its keys take (none when none does):
// from its key offset on, or from each rule's own in `offsets` (beside
// `rules`) when it is given.
void take_longer_keys(HashTable& table, const RuleSet& set, const std::vector<uint32_t>& rules,
                      std::span<const size_t> offsets = {}) {
  const auto key_offset = [&table, offsets](size_t index) {
    return offsets.empty() ? table.key_offset : offsets[index];
  };
  std::vector<uint8_t> runs;
  std::array<bool, hash_key_most + 1> lengths{};
  for (size_t index = 0; index < rules.size(); ++index) {
    runs.push_back(static_cast<uint8_t>(fixed_run(set.rules[rules[index]], key_offset(index))));
    lengths[runs.back()] = true;
  }
  if (std::none_of(lengths.begin() + static_cast<ptrdiff_t>(table.key_length) + 1, lengths.end(),
                   [](bool has) { return has; })) {
    return;
  }
  std::vector<uint8_t> confirm(size_t{1} << hash_bits, 0);
  size_t distinct = 0;
  std::vector<uint32_t> hashes;  // each rule's longer key's
  for (size_t index = 0; index < rules.size(); ++index) {
    const uint8_t* const key = set.rules[rules[index]].pattern.bytes.data() + key_offset(index);
    hashes.push_back(hash_of(key_of(key, runs[index])));
    hold(confirm, hashes.back(), distinct);
  }
  const unsigned longer_bits = directory_bits_of(distinct);
  table.confirm = SharedBytes(std::move(confirm));
  for (size_t length = table.key_length; length <= hash_key_most; ++length)
    if (lengths[length]) table.confirm_masks.push_back(mask_of(length));
  if (offsets.empty()) return;
  table.longer_bits = longer_bits;
  std::vector<uint64_t> longer_offsets(size_t{1} << table.longer_bits, 0);
  for (size_t index = 0; index < rules.size(); ++index) {
    longer_offsets[hashes[index] >> (hash_bits - table.longer_bits)] |= uint64_t{1}
                                                                        << (63 - offsets[index]);
  }
  table.longer_offsets = Shared<uint64_t>(std::move(longer_offsets));
}

// Keeps `held` as the table's and sizes its directory by the hashes held;
// returns the shift that gives a hash its directory top.
unsigned take_held(HashTable& table, std::vector<uint8_t> held, size_t distinct) {
  table.directory_bits = directory_bits_of(distinct);
  table.held = SharedBytes(std::move(held));
  return hash_bits - table.directory_bits;
}

// The rules (each with `key_length` fixed bytes from `key_offset` on, or
// those of them under `key_mask` when it is given) by a hash of those bytes.
HashTable hash_table(const RuleSet& set, const std::vector<uint32_t>& rules, size_t key_length,
                     size_t key_offset = 0, uint64_t key_mask = 0) {
  HashTable table;
  table.key_offset = key_offset;
  table.key_length = key_length;
  table.key_mask = key_mask != 0 ? key_mask : mask_of(key_length);
  std::vector<uint8_t> held(size_t{1} << hash_bits, 0);
  size_t distinct = 0;
  std::vector<std::pair<uint32_t, uint32_t>> hashes;  // a hash and its rule
  for (const uint32_t rule : rules) {
    const uint32_t hash = hash_of(table_key(table, set.rules[rule].pattern.bytes.data(), false));
    hold(held, hash, distinct);
    hashes.emplace_back(hash, rule);
  }
  table.head_offset = head_offset(set, rules, table);
  const unsigned shift = take_held(table, std::move(held), distinct);
  std::sort(hashes.begin(), hashes.end(), [shift](const auto& one, const auto& other) {
    return std::pair(one.first >> shift, one.second) <
           std::pair(other.first >> shift, other.second);
  });
  std::vector<uint32_t> starts((size_t{1} << table.directory_bits) + 1, 0);
  std::vector<uint32_t> numbers;
  std::vector<PatternHead> heads;
  for (const auto& [hash, rule] : hashes) {
    ++starts[(hash >> shift) + 1];
    numbers.push_back(rule);
    heads.push_back(head_at(set.rules[rule].pattern, table.head_offset));
  }
  for (size_t top = 1; top < starts.size(); ++top)
    starts[top] += starts[top - 1];
  table.starts = Shared<uint32_t>(std::move(starts));
  table.rules = Shared<uint32_t>(std::move(numbers));
  table.heads = Shared<PatternHead>(std::move(heads));
  if (key_mask == 0) take_longer_keys(table, set, rules);
  return table;
}

// Of the positions from `at` whose bits are set in `hits` (their keys held
// by `table`, 8 bytes readable from each one's key), those whose longer keys
// the table holds too.
uint64_t longer_keys_held(const HashTable& table, const uint8_t* at, uint64_t hits) {
  if (table.confirm.empty()) return hits;
  for (uint64_t left = hits; left != 0; left &= left - 1) {
    const auto index = static_cast<size_t>(std::countr_zero(left));
    const uint64_t word = key_within(at + index + table.key_offset, ~uint64_t{0});
    uint8_t held = 0;
    for (const uint64_t mask : table.confirm_masks)
      held |= table.confirm[hash_of(word & mask)];
    hits &= ~(uint64_t{held == 0} << index);
  }
  return hits;
}

// The rules (each with a floating_offset) by a hash of their keys at their
// own offsets, as long as all of them have.
HashTable floating_table(const RuleSet& set, const std::vector<uint32_t>& rules) {
  HashTable table;
  table.floating = true;
  table.key_length = hash_key_most;
  std::vector<size_t> offsets;  // each rule's, beside `rules`
  for (const uint32_t rule : rules) {
    offsets.push_back(floating_offset(set.rules[rule]));
    table.key_length = std::min(table.key_length, fixed_run(set.rules[rule], offsets.back()));
  }
  table.key_mask = mask_of(table.key_length);
  std::vector<uint8_t> held(size_t{1} << hash_bits, 0);
  size_t distinct = 0;
  struct Keyed {
    uint32_t hash;
    uint32_t rule;
    uint8_t offset;
  };
  std::vector<Keyed> keyed;
  for (size_t index = 0; index < rules.size(); ++index) {
    const uint32_t rule = rules[index];
    const size_t offset = offsets[index];
    const uint8_t* const key = set.rules[rule].pattern.bytes.data() + offset;
    const uint32_t hash = hash_of(key_of(key, table.key_length));
    hold(held, hash, distinct);
    keyed.push_back({hash, rule, static_cast<uint8_t>(offset)});
    table.offsets_held |= uint64_t{1} << offset;
    table.offset_most = std::max(table.offset_most, offset);
  }
  const unsigned shift = take_held(table, std::move(held), distinct);
  const unsigned bits = table.directory_bits;
  const auto slot = [shift, bits](const Keyed& one) {
    return floating_slot(bits, one.hash >> shift, one.offset);
  };
  std::sort(keyed.begin(), keyed.end(), [&slot](const Keyed& one, const Keyed& other) {
    return std::pair(slot(one), one.rule) < std::pair(slot(other), other.rule);
  });
  std::vector<uint32_t> starts((size_t{2} << bits) + 1, 0);
  std::vector<uint64_t> top_offsets(size_t{1} << bits, 0);
  std::vector<uint32_t> numbers;
  std::vector<uint8_t> rule_offsets;
  std::vector<PatternHead> heads;
  for (const Keyed& one : keyed) {
    ++starts[slot(one) + 1];
    top_offsets[one.hash >> shift] |= uint64_t{1} << (63 - one.offset);
    numbers.push_back(one.rule);
    rule_offsets.push_back(one.offset);
    heads.push_back(head_at(set.rules[one.rule].pattern, one.offset));
  }
  for (size_t top = 1; top < starts.size(); ++top)
    starts[top] += starts[top - 1];
  table.starts = Shared<uint32_t>(std::move(starts));
  table.top_offsets = Shared<uint64_t>(std::move(top_offsets));
  table.rules = Shared<uint32_t>(std::move(numbers));
  table.offsets = Shared<uint8_t>(std::move(rule_offsets));
  table.heads = Shared<PatternHead>(std::move(heads));
  take_longer_keys(table, set, rules, offsets);
  return table;
}

// Puts the `keys` bits of `held` from bit 0 on in the record `seen` from
// bit `base` on, leaving its other bits as they are.
void keep_held(FloatingKeys& seen, const std::array<uint64_t, 2>& held, size_t base, size_t keys) {
  for (size_t key = 0; key < keys;) {
    const size_t place = base + key;
    const size_t bits = std::min(keys - key, 64 - std::max(place % 64, key % 64));
    const uint64_t ones = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
    const uint64_t taken = (held[key / 64] >> (key % 64)) & ones;
    uint64_t& word = seen.held[place / 64];
    word = (word & ~(ones << (place % 64))) | taken << (place % 64);
    key += bits;
  }
}

// Which of the `count` positions from `at` (up to 64; the floating keys'
// reach, offset_most + 8 bytes, readable from each) have a rule of the
// floating `table` whose key at its offset the table holds, a bit each;
// what it sees of the keys from `at` on goes to `seen` from `base` on.
// Where `seen` (from 0 on) carries what the search of the 64 positions just
// before `at` saw, its keys from `at` on and what they make candidates of
// are taken as it left them.
uint64_t floating_hits(const HashTable& table, const uint8_t* at, size_t count, FloatingKeys* seen,
                       size_t base) {
  const unsigned shift = hash_bits - table.directory_bits;
  const unsigned longer_shift = hash_bits - table.longer_bits;
  const size_t keys = count + table.offset_most;
  // First which keys the table holds, a bit each, and their hashes, without
  // a branch; then, at those alone, the offsets they make candidates at.
  std::array<uint32_t, std::tuple_size_v<decltype(FloatingKeys::hashes)>> own;
  uint32_t* const hashes = seen != nullptr ? seen->hashes.data() + base : own.data();
  std::array<uint64_t, 2> held{};
  uint64_t hits = 0;
  size_t first = 0;  // the first key looked at here
  if (seen != nullptr && base == 0 && seen->carry_at == at) {
    first = table.offset_most;
    std::copy_n(hashes + 64, first, hashes);
    held[0] = seen->held[1] & ((uint64_t{1} << first) - 1);
    hits = seen->carry;
  }
  // Four keys a turn, as hash_hits takes its positions.
#pragma GCC unroll 4
  for (size_t key = first; key < keys; ++key) {
    const uint32_t hash = hash_of(key_within(at + key, table.key_mask));
    hashes[key] = hash;
    held[key / 64] |= uint64_t{table.held[hash]} << (key % 64);
  }
  // Bit 63 - offset of a key's offsets goes to key - offset: below 64 in
  // `hits`, from 64 on in `after`, the next block's.
  uint64_t after = 0;
  const std::array<uint64_t, 2> taken = {~((uint64_t{1} << first) - 1), ~uint64_t{0}};
  for (size_t half = 0; half < held.size(); ++half) {
    for (uint64_t left = held[half] & taken[half]; left != 0; left &= left - 1) {
      const size_t key = half * 64 + static_cast<size_t>(std::countr_zero(left));
      uint64_t offsets = table.top_offsets[hashes[key] >> shift];
      if (!table.confirm.empty()) {
        // The offsets of the longer keys held too.
        const uint64_t word = key_within(at + key, ~uint64_t{0});
        uint64_t longer = 0;
        for (const uint64_t mask : table.confirm_masks) {
          const uint32_t longer_hash = hash_of(word & mask);
          longer |= table.longer_offsets[longer_hash >> longer_shift] *
                    uint64_t{table.confirm[longer_hash]};
        }
        offsets &= longer;
        if (offsets == 0) held[half] &= ~(uint64_t{1} << (key % 64));
      }
      hits |= key >= 63 ? (key - 63 < 64 ? offsets << (key - 63) : 0) : offsets >> (63 - key);
      after |= key > 63 ? offsets >> (127 - key) : 0;
    }
  }
  if (seen != nullptr) {
    keep_held(*seen, held, base, keys);
    if (base == 0) {
      seen->carry = after;
      seen->carry_at = count == 64 ? at + 64 : nullptr;
    }
  }
  return count == 64 ? hits : hits & ((uint64_t{1} << count) - 1);
}

// Which of the `count` positions from `at` (up to 64, the keys' reach
// readable from each) have a key in one of the `Tables` tables, a bit each,
// the first lowest. Without `Offsets`, every key is at the position.
template <size_t Tables, bool Offsets>
uint64_t hash_hits(std::span<const HashTable> tables, const uint8_t* at, size_t count) {
  std::array<const uint8_t*, Tables> held{};
  std::array<uint64_t, Tables> masks{};
  std::array<size_t, Tables> offsets{};
  for (size_t table = 0; table < Tables; ++table) {
    held[table] = tables[table].held.data();
    masks[table] = tables[table].key_mask;
    offsets[table] = tables[table].key_offset;
  }
  std::array<uint64_t, Tables> hit{};
  // Four positions a turn: the loop's own count and test are a fifth of
  // a position's work.
#pragma GCC unroll 4
  for (size_t index = 0; index < count; ++index) {
    const uint64_t word = key_within(at + index, ~uint64_t{0});
    for (size_t table = 0; table < Tables; ++table) {
      const uint64_t key =
          Offsets ? key_within(at + index + offsets[table], masks[table]) : word & masks[table];
      hit[table] |= uint64_t{held[table][hash_of(key)]} << index;
    }
  }
  uint64_t hits = 0;
  for (size_t table = 0; table < Tables; ++table)
    hits |= longer_keys_held(tables[table], at, hit[table]);
  return hits;
}

uint64_t fixed_tables_hits(std::span<const HashTable> tables, const uint8_t* at, size_t count);

// A floating table comes last in its group; what it sees of its keys goes
// to `seen` from `base` on (see floating_hits).
uint64_t tables_hits(std::span<const HashTable> tables, const uint8_t* at, size_t count,
                     FloatingKeys* seen = nullptr, size_t base = 0) {
  if (tables.empty() || !tables.back().floating) return fixed_tables_hits(tables, at, count);
  const uint64_t floating = floating_hits(tables.back(), at, count, seen, base);
  if (tables.size() == 1) return floating;
  return floating | fixed_tables_hits(tables.first(tables.size() - 1), at, count);
}

// The same, for tables none of which is floating.
uint64_t fixed_tables_hits(std::span<const HashTable> tables, const uint8_t* at, size_t count) {
  const bool offsets = std::any_of(tables.begin(), tables.end(),
                                   [](const HashTable& table) { return table.key_offset != 0; });
  // At most two tables of keys at the start, two further on and two of
  // shapes' keys, one at the start.
  switch (tables.size() + (offsets ? max_tables : 0)) {
    case 1:
      return hash_hits<1, false>(tables, at, count);
    case 2:
      return hash_hits<2, false>(tables, at, count);
    case 3:
      return hash_hits<3, false>(tables, at, count);
    case max_tables + 1:
      return hash_hits<1, true>(tables, at, count);
    case max_tables + 2:
      return hash_hits<2, true>(tables, at, count);
    case max_tables + 3:
      return hash_hits<3, true>(tables, at, count);
    case max_tables + 4:
      return hash_hits<4, true>(tables, at, count);
    case max_tables + 5:
      return hash_hits<5, true>(tables, at, count);
    default:
      return hash_hits<max_tables, true>(tables, at, count);
  }
}

// How many of the `count` positions from `at` (the keys' reach readable
// from each) the tables take.
size_t tables_take(std::span<const HashTable> tables, const uint8_t* at, size_t count) {
  size_t taken = 0;
  for (size_t from = 0; from < count; from += 64)
    taken += static_cast<size_t>(
        std::popcount(tables_hits(tables, at + from, std::min<size_t>(64, count - from))));
  return taken;
}

// Whether some rule of the floating `table` may match at index `index` of
// the `held` bytes: its key at its offset held, as far as the bytes reach.
bool floating_held(const HashTable& table, const uint8_t* bytes, size_t held, size_t index) {
  const unsigned shift = hash_bits - table.directory_bits;
  for (uint64_t left = table.offsets_held; left != 0; left &= left - 1) {
    const auto offset = static_cast<size_t>(std::countr_zero(left));
    if (index + offset + table.key_length > held) continue;
    const uint32_t hash = hash_of(key_of(bytes + index + offset, table.key_length));
    if (table.held[hash] != 0 && (table.top_offsets[hash >> shift] >> (63 - offset) & 1U) != 0)
      return true;
  }
  return false;
}

// The first index in [from, room) whose key has its hash in one of the
// group's tables, or room; the `held` bytes hold every key from there. The
// positions from which the keys' reach is held are looked at 64 at a time,
// and what was seen is kept for the next search.
size_t hashed_find(CandidateGroup& group, const uint8_t* bytes, size_t held, size_t from,
                   size_t room) {
  const std::span<const HashTable> tables = group.hash_tables;
  const size_t wide = std::min(room, held >= group.reach ? held - group.reach + 1 : 0);
  while (from < wide) {
    if (from < group.hits_from || from >= group.hits_to) {
      const size_t count = std::min<size_t>(64, wide - from);
      group.hits = tables_hits(tables, bytes + from, count, &group.floating_keys, 0);
      group.hits_from = from;
      group.hits_to = from + count;
    }
    const uint64_t ahead = group.hits >> (from - group.hits_from);
    if (ahead != 0) return from + static_cast<size_t>(std::countr_zero(ahead));
    from = group.hits_to;
  }
  for (; from < room; ++from) {
    for (const HashTable& table : tables) {
      if (table.floating ? floating_held(table, bytes, held, from)
                         : from + table.key_offset + table.key_length <= held &&
                               hash_held(table, table_key(table, bytes + from, false))) {
        return from;
      }
    }
  }
  return room;
}

// The tables of `rules` (each with hash_key_least or more fixed bytes from
// `offset` on): those with hash_key_most by keys that long, the others by
// keys as long as all of them have, a table each, one of the two maybe
// empty. Two tables cost two hashes a position; one of the shorter keys for
// all the rules, one, and the candidates that the longer keys would not
// take. A candidate costs about what 40 positions do.
std::vector<HashTable> keyed_tables(const RuleSet& set, const std::vector<uint32_t>& rules,
                                    size_t offset, std::span<const uint8_t> sample) {
  std::vector<uint32_t> longer;
  std::vector<uint32_t> shorter;
  size_t shorter_key = hash_key_most;
  for (const uint32_t rule : rules) {
    const size_t run = fixed_run(set.rules[rule], offset);
    if (run == hash_key_most) {
      longer.push_back(rule);
    } else {
      shorter.push_back(rule);
      shorter_key = std::min(shorter_key, run);
    }
  }
  if (longer.empty() || shorter.empty())
    return {hash_table(set, rules, longer.empty() ? shorter_key : hash_key_most, offset)};
  std::vector<HashTable> two{hash_table(set, longer, hash_key_most, offset),
                             hash_table(set, shorter, shorter_key, offset)};
  std::vector<HashTable> one{hash_table(set, rules, shorter_key, offset)};
  if (rule_candidates_testing_tables == 1) return one;
  if (rule_candidates_testing_tables == 2) return two;
  // Without a sample to tell, one table when the longer keys are fewer.
  const size_t reach = offset + hash_key_most;
  const size_t positions = sample.size() >= reach ? sample.size() - reach + 1 : 0;
  const size_t more = tables_take(one, sample.data(), positions);
  const size_t fewer = tables_take(two, sample.data(), positions);
  const bool one_costs_less = positions == 0 ? longer.size() < shorter.size()
                                             : 40 * (more - std::min(more, fewer)) < positions;
  return one_costs_less ? one : two;
}

// Rules that one kind of key takes: keys of the fixed bytes in a row from
// `offset` on, or (when `shape` is not 0) of those of the 8 from there that
// `shape`, a key mask, takes.
struct KeyedRules {
  std::vector<uint32_t> rules;
  size_t offset = 0;
  uint64_t shape = 0;
  bool floating = false;  // keys at each rule's floating_offset
};

// Moves from `rest` to `floating.rules` the rules that fix hash_key_least
// bytes in a row somewhere up to floating_offset_most in, when they are more
// than a group of buckets takes.
void floating_keys(const RuleSet& set, std::vector<uint32_t>& rest, KeyedRules& floating) {
  floating.floating = true;
  if (rest.size() <= bucket_group_most) return;
  std::vector<uint32_t> keyed;
  std::vector<uint32_t> left;
  for (const uint32_t rule : rest)
    (floating_offset(set.rules[rule]) != SIZE_MAX ? keyed : left).push_back(rule);
  if (keyed.size() <= bucket_group_most) return;
  floating.rules = std::move(keyed);
  rest = std::move(left);
}

// Moves from `rest` to `later.rules` the rules that fix hash_key_least bytes
// in a row at the offset (from 1 up to hash_offset_most) where the most of
// them do, when they are more than a group of buckets takes; with that
// offset.
void later_keys(const RuleSet& set, std::vector<uint32_t>& rest, KeyedRules& later) {
  if (rest.size() <= bucket_group_most) return;
  std::array<size_t, hash_offset_most + 1> fixing{};
  const size_t last = offsets_held(set, rest, hash_offset_most);
  for (const uint32_t rule : rest) {
    for (size_t offset = 1; offset <= last; ++offset)
      fixing[offset] += fixed_run(set.rules[rule], offset) >= hash_key_least;
  }
  const auto best = std::max_element(fixing.begin(), fixing.end());
  if (*best <= bucket_group_most) return;
  const auto offset = static_cast<size_t>(best - fixing.begin());
  std::vector<uint32_t> left;
  for (const uint32_t rule : rest)
    (fixed_run(set.rules[rule], offset) >= hash_key_least ? later.rules : left).push_back(rule);
  rest = std::move(left);
  later.offset = offset;
}

// Which of the 8 bytes of `rule`'s pattern from `offset` on are fixed, a
// bit each.
uint8_t fixed_shape(const PatchRule& rule, size_t offset) {
  const std::vector<uint8_t>& mask = rule.pattern.mask;
  uint8_t shape = 0;
  for (size_t at = 0; offset + at < mask.size() && at < hash_key_most; ++at)
    shape |= static_cast<uint8_t>(mask[offset + at] == mask_fixed ? 1U << at : 0U);
  return shape;
}

// Moves from `rest` to `shaped.rules` the rules whose 8 bytes from one
// offset (from `first` to `last`) fix those of one shape (at least
// shape_bytes_least of them: the shape that the most rules have in common,
// the one of more bytes among those alike, then the nearest), when they are
// more than a group of buckets takes; with its offset and key mask (0 when
// none are moved).
void shape_keys(const RuleSet& set, std::vector<uint32_t>& rest, size_t first, size_t last,
                KeyedRules& shaped) {
  if (rest.size() <= bucket_group_most) return;
  struct Choice {
    size_t shape = 0;
    size_t offset = 0;
    size_t covered = 0;  // the rules whose shapes hold it
  };
  const auto better = [](const Choice& one, const Choice& other) {
    return one.covered > other.covered ||
           (one.covered == other.covered && std::popcount(one.shape) > std::popcount(other.shape));
  };
  Choice best;
  Choice strong;  // of hash_key_least or more bytes
  last = std::min(last, offsets_held(set, rest, last));
  for (size_t offset = first; offset <= last; ++offset) {
    std::array<size_t, 256> having{};  // the rules of each shape
    for (const uint32_t rule : rest)
      ++having[fixed_shape(set.rules[rule], offset)];
    for (size_t shape = 1; shape < having.size(); ++shape) {
      if (having[shape] == 0 || std::popcount(shape) < static_cast<int>(shape_bytes_least))
        continue;
      Choice choice{shape, offset, 0};
      for (size_t other = 1; other < having.size(); ++other)
        choice.covered += (other & shape) == shape ? having[other] : 0;
      if (better(choice, best)) best = choice;
      if (std::popcount(shape) >= static_cast<int>(hash_key_least) && better(choice, strong))
        strong = choice;
    }
  }
  if (best.covered <= bucket_group_most) return;
  // A shape of fewer bytes than a key in a row takes only the rules that
  // have no floating key, a better one; unless a shape of more bytes takes
  // as many.
  const auto take = [&set, &rest](const Choice& choice, bool weak, std::vector<uint32_t>& taken,
                                  std::vector<uint32_t>& left) {
    for (const uint32_t rule : rest) {
      const bool holds =
          (fixed_shape(set.rules[rule], choice.offset) & choice.shape) == choice.shape &&
          (!weak || floating_offset(set.rules[rule]) == SIZE_MAX);
      (holds ? taken : left).push_back(rule);
    }
  };
  std::vector<uint32_t> taken;
  std::vector<uint32_t> left;
  const bool weak = std::popcount(best.shape) < static_cast<int>(hash_key_least);
  take(best, weak, taken, left);
  if (weak && strong.covered > bucket_group_most && strong.covered >= taken.size()) {
    best = strong;
    taken.clear();
    left.clear();
    take(best, false, taken, left);
  }
  if (taken.size() <= bucket_group_most) return;
  shaped.rules = std::move(taken);
  rest = std::move(left);
  shaped.offset = best.offset;
  for (size_t at = 0; at < hash_key_most; ++at)
    shaped.shape |= (best.shape >> at & 1U) != 0 ? uint64_t{0xFF} << (8 * at) : 0;
}

// The rules of each kind of key, some maybe empty, in one group.
CandidateGroup hashed_group(const RuleSet& set, std::span<const KeyedRules> kinds,
                            std::span<const uint8_t> sample) {
  CandidateGroup group;
  group.kind = FilterKind::hashed;
  for (const KeyedRules& kind : kinds) {
    if (kind.rules.empty()) continue;
    std::vector<uint32_t> all;
    std::merge(group.rules.begin(), group.rules.end(), kind.rules.begin(), kind.rules.end(),
               std::back_inserter(all));
    group.rules = Shared<uint32_t>(std::move(all));
    group.reach = std::max(group.reach, kind.offset + hash_key_most);
    if (kind.floating) {
      group.hash_tables.push_back(floating_table(set, kind.rules));
      group.reach = std::max(group.reach, group.hash_tables.back().offset_most + hash_key_most);
    } else if (kind.shape == 0) {
      for (HashTable& table : keyed_tables(set, kind.rules, kind.offset, sample))
        group.hash_tables.push_back(std::move(table));
    } else {
      // The key's bytes reach up to its last fixed one.
      const auto length = static_cast<size_t>(std::bit_width(kind.shape)) / 8;
      group.hash_tables.push_back(hash_table(set, kind.rules, length, kind.offset, kind.shape));
      group.hash_tables.back().shaped = true;
    }
  }
  return group;
}

// A hashed group and the rules it leaves.
struct HashedRules {
  CandidateGroup group;
  std::vector<uint32_t> rest;
  size_t kinds_further = 0;  // its kinds of keys but those at the start
};

// The rules keyed at their start (`at_start`) and of `others` those that
// fix the bytes of one shape among their first 8 (with their first byte,
// most often, a key better than one further on), those of the rest that
// fix as many in a row a little further on, those of the rest that fix a
// shape's a little further on, and those of the rest with floating keys,
// in one group; or with `floating_first` the floating keys first.
HashedRules hash_rules(const RuleSet& set, const KeyedRules& at_start, std::vector<uint32_t> others,
                       bool floating_first, std::span<const uint8_t> sample) {
  std::array<KeyedRules, 5> kinds;
  kinds[0] = at_start;
  if (floating_first) floating_keys(set, others, kinds[4]);
  shape_keys(set, others, 0, 0, kinds[1]);
  later_keys(set, others, kinds[2]);
  shape_keys(set, others, 1, shape_offset_most, kinds[3]);
  if (!floating_first) floating_keys(set, others, kinds[4]);  // its table last
  HashedRules hashed;
  for (size_t kind = 1; kind < kinds.size(); ++kind)
    hashed.kinds_further += !kinds[kind].rules.empty();
  if (hashed.kinds_further != 0 || !at_start.rules.empty())
    hashed.group = hashed_group(set, kinds, sample);
  hashed.rest = std::move(others);
  return hashed;
}

// What the search of the hashed group costs on the sample, with its rules
// left for buckets beside it: a key looked up costs what a position does, a
// floating table's looks at its offsets' reach more, a candidate costs about
// what 40 positions do, and each group of buckets about one pass.
double hashed_cost(const HashedRules& hashed, std::span<const uint8_t> sample) {
  const CandidateGroup& group = hashed.group;
  const size_t left = hashed.rest.size();
  const size_t positions = sample.size() >= group.reach ? sample.size() - group.reach + 1 : 0;
  double lookups = 0;
  for (const HashTable& table : group.hash_tables)
    lookups += table.floating ? static_cast<double>(64 + table.offset_most) / 64 : 1.0;
  lookups += static_cast<double>((left + bucket_group_most - 1) / bucket_group_most);
  const size_t taken = tables_take(group.hash_tables, sample.data(), positions);
  return lookups * static_cast<double>(positions) + 40.0 * static_cast<double>(taken);
}

// Whether `count` rules are better found each on its own than by the tables
// of `group`: when the tables take many positions of the sample as
// candidates. A pass of the tables costs about what three passes by rare
// bytes do, and a candidate about what such a pass over 500 bytes does.
bool needles_better(const CandidateGroup& group, size_t count, std::span<const uint8_t> sample) {
  const size_t reach = group.bucket_offset + multi_slots;
  if (sample.size() < reach) return false;
  size_t taken = 0;
  for (size_t index = 0; index + reach <= sample.size(); ++index)
    taken += multi_buckets_at(group.tables, sample.data() + index + group.bucket_offset) != 0;
  // Needles win once 500 * taken / size > count - 3.
  return 500 * taken > (count - 3) * sample.size();
}

// A search's record of the floating keys covers its 64 positions' keys.
static_assert(std::tuple_size_v<decltype(FloatingKeys::hashes)> >= 64 + floating_offset_most);

// The offsets [first, last) as bits (offset), those up to 63.
uint64_t offset_bits(size_t first, size_t last) {
  const auto below = [](size_t end) { return end >= 64 ? ~uint64_t{0} : (uint64_t{1} << end) - 1; };
  return first >= last ? 0 : below(last) & ~below(first);
}

// What a search saw of a floating table's keys, as a naming takes it: the
// record, the place in it of the keys from the index named on, and the
// window indexes [changed_from, changed_to) whose bytes changed since.
struct SeenKeys {
  const FloatingKeys* keys = nullptr;  // none: every key is looked at
  size_t at = 0;
  size_t changed_from = 0;
  size_t changed_to = 0;
};

// Adds to `rules`, in order, the rules of the floating `table` whose keys
// at their offsets from window index `index` of the held `bytes` the table
// holds and whose heads do not tell them apart from the bytes there; which
// keys it holds as `seen` has them, where it does.
void floating_rules_at(const HashTable& table, std::span<const uint8_t> bytes, size_t index,
                       std::vector<uint32_t>& rules, const SeenKeys& seen) {
  const size_t from = rules.size();
  const unsigned shift = hash_bits - table.directory_bits;
  // Which offsets' keys the table holds, a bit each, and their hashes: as
  // the search saw them, or looked up, without a branch where every key's 8
  // bytes are held.
  uint64_t hit = 0;
  // Read only at the offsets of `hit`, each written first.
  std::array<uint32_t, floating_offset_most + 1> hashes;
  const bool wide = index + table.offset_most + sizeof(uint64_t) <= bytes.size();
  uint64_t look = table.offsets_held;  // the offsets whose keys are looked at
  if (seen.keys != nullptr) {
    const size_t at = seen.at;
    hit = seen.keys->held[0] >> at | (at == 0 ? 0 : seen.keys->held[1] << (64 - at));
    hit &= table.offsets_held;
    for (uint64_t left = hit; left != 0; left &= left - 1) {
      const auto offset = static_cast<size_t>(std::countr_zero(left));
      hashes[offset] = seen.keys->hashes[at + offset];
    }
    // The keys whose 8 bytes the changed ones are part of.
    const size_t from = seen.changed_from;
    const size_t to = seen.changed_to;
    const uint64_t reached =
        from >= to || to <= index
            ? 0
            : offset_bits(
                  from + 1 > index + sizeof(uint64_t) ? from + 1 - sizeof(uint64_t) - index : 0,
                  to - index);
    look &= reached;
    hit &= ~reached;
  }
  for (uint64_t left = look; left != 0; left &= left - 1) {
    const auto offset = static_cast<size_t>(std::countr_zero(left));
    const size_t key_at = index + offset;
    if (!wide && key_at + table.key_length > bytes.size()) continue;
    const uint32_t hash = hash_of(wide ? key_within(bytes.data() + key_at, table.key_mask)
                                       : key_of(bytes.data() + key_at, table.key_length));
    hashes[offset] = hash;
    hit |= uint64_t{table.held[hash]} << offset;
  }
  size_t naming = 0;  // the offsets that named some rule
  for (; hit != 0; hit &= hit - 1) {
    const auto offset = static_cast<size_t>(std::countr_zero(hit));
    const uint32_t hash = hashes[offset];
    if ((table.top_offsets[hash >> shift] >> (63 - offset) & 1U) == 0) continue;
    const size_t key_at = index + offset;
    const bool whole = key_at + sizeof(uint64_t) <= bytes.size();
    const uint64_t word = whole ? key_within(bytes.data() + key_at, ~uint64_t{0}) : 0;
    const size_t slot = floating_slot(table.directory_bits, hash >> shift, offset);
    const size_t first = table.starts[slot];
    const size_t many = table.starts[slot + 1] - first;
    const size_t before = rules.size();
    for (size_t done = 0; done < many; done += 64) {
      const size_t count = std::min<size_t>(64, many - done);
      uint64_t kept = 0;
      for (size_t at = 0; at < count; ++at) {
        const PatternHead head = table.heads[first + done + at];
        const bool held = table.offsets[first + done + at] == offset &&
                          (!whole || ((word ^ head.head) & head.mask) == 0);
        kept |= uint64_t{held} << at;
      }
      for (; kept != 0; kept &= kept - 1)
        rules.push_back(table.rules[first + done + static_cast<size_t>(std::countr_zero(kept))]);
    }
    naming += rules.size() != before;
  }
  if (naming > 1) std::sort(rules.begin() + static_cast<ptrdiff_t>(from), rules.end());
}

// Adds to `rules`, in order, the rules of `table` whose key may be at window
// index `index` of the held `bytes` and whose words do not tell them apart
// from the bytes there.
void table_rules_at(const HashTable& table, std::span<const uint8_t> bytes, size_t index,
                    std::vector<uint32_t>& rules) {
  const TableHeads heads = table_heads_at(table, bytes, index);
  for (size_t done = 0; done < heads.many; done += 64) {
    const size_t count = std::min<size_t>(64, heads.many - done);
    for (uint64_t kept = heads_kept(table, heads, done, count); kept != 0; kept &= kept - 1) {
      rules.push_back(
          table.rules[heads.first + done + static_cast<size_t>(std::countr_zero(kept))]);
    }
  }
}

}  // namespace

RuleBriefs& RuleBriefs::operator=(const RuleBriefs& other) {
  if (this == &other) return *this;
  if (made_ != nullptr && made_ == other.made_ && all_.size() == other.all_.size()) {
    // Of one making, they differ only where either counted down.
    for (const uint32_t rule : counted_)
      all_[rule] = other.all_[rule];
    for (const uint32_t rule : other.counted_)
      all_[rule] = other.all_[rule];
  } else {
    all_ = other.all_;
    made_ = other.made_;
  }
  counted_ = other.counted_;
  return *this;
}

void RuleBriefs::note_counted(size_t rule) {
  all_[rule].counted = true;
  counted_.push_back(static_cast<uint32_t>(rule));
}

void RuleBriefs::make(const RuleSet& set) {
  all_.clear();
  counted_.clear();
  for (const PatchRule& rule : set.rules)
    all_.push_back(brief_of(rule));
  made_ = std::make_shared<const char>('\0');
}

RuleBrief brief_of(const PatchRule& rule) {
  RuleBrief brief;
  brief.words = pattern_words(rule.pattern);
  brief.left = rule.max_matches < 0 ? INT64_MAX : rule.max_matches;
  brief.offset = rule.offset;
  brief.write = rule.write.bytes[0];
  brief.write_mask = rule.write.mask[0];
  brief.literal = pattern_is_literal(rule.pattern);
  brief.plain = rule.write.bytes.size() == 1 && rule.expect.bytes.empty();
  return brief;
}

PatternWords pattern_words(const Pattern& pattern) {
  PatternWords words;
  const size_t length = pattern.bytes.size();
  words.length = static_cast<uint32_t>(length);
  words.whole = length <= 16;
  const auto word_at = [&pattern](size_t from, size_t count, uint64_t& value, uint64_t& mask) {
    for (size_t at = from + count; at-- > from;) {
      value = value << 8 | (pattern.bytes[at] & pattern.mask[at]);
      mask = mask << 8 | pattern.mask[at];
    }
  };
  word_at(0, std::min<size_t>(length, 8), words.head, words.head_mask);
  if (length > 8) word_at(length - 8, 8, words.tail, words.tail_mask);
  return words;
}

namespace {

// Groups `numbers`, rules of `set` whose briefs are made, for the search,
// the rarest bytes ranked by how often they occur in `sample`. Every group
// begins unknown, with its rules that may still patch alive.
void group_rules(RuleCandidates& candidates, const RuleSet& set,
                 const std::vector<uint32_t>& numbers, std::span<const uint8_t> sample) {
  candidates.groups.clear();
  candidates.grouped = numbers.size();
  const size_t count = numbers.size();
  // Hashed: rules with at least hash_key_least fixed first bytes by those,
  // then as hash_rules has it; or, where that costs less on the sample, the
  // floating keys of all that have them before the others.
  KeyedRules at_start;
  std::vector<uint32_t> others;
  for (const uint32_t rule : numbers) {
    const bool keyed = count > bucket_group_most && fixed_run(set.rules[rule], 0) >= hash_key_least;
    (keyed ? at_start.rules : others).push_back(rule);
  }
  HashedRules hashed = hash_rules(set, at_start, others, false, sample);
  if (hashed.kinds_further > 1 && rule_candidates_testing_tables == 0) {
    // Fewer tables may cost less than the better keys of more.
    HashedRules other = hash_rules(set, at_start, others, true, sample);
    if (hashed_cost(other, sample) < hashed_cost(hashed, sample)) hashed = std::move(other);
  }
  if (!hashed.group.rules.empty()) candidates.groups.push_back(std::move(hashed.group));
  std::vector<uint32_t>& rest = hashed.rest;
  std::vector<CandidateGroup> buckets;
  if (rest.size() > needle_groups_most) {
    // Rules whose first fixed bytes lie near each other share a group, so
    // that its buckets look where each of them fixes some (a rule that
    // fixes none there lets its bucket take every position).
    std::vector<uint32_t> by_start = rest;
    std::stable_sort(by_start.begin(), by_start.end(), [&set](uint32_t one, uint32_t other) {
      return first_fixed(set.rules[one]) < first_fixed(set.rules[other]);
    });
    for (size_t at = 0; at < by_start.size();) {
      const size_t from = first_fixed(set.rules[by_start[at]]);
      size_t end = at + 1;
      while (end < by_start.size() && end - at < bucket_group_most &&
             first_fixed(set.rules[by_start[end]]) < from + multi_slots) {
        ++end;
      }
      std::vector<uint32_t> chunk(by_start.begin() + static_cast<ptrdiff_t>(at),
                                  by_start.begin() + static_cast<ptrdiff_t>(end));
      std::sort(chunk.begin(), chunk.end());
      buckets.push_back(bucket_group(set, std::move(chunk)));
      at = end;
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
  std::vector<uint32_t> group_of(set.rules.size(), 0);
  for (size_t number = 0; number < candidates.groups.size(); ++number) {
    CandidateGroup& group = candidates.groups[number];
    take_lengths(group, set);
    group.needle.bytes = group.masked.data();
    group.needle.mask =
        group.kind == FilterKind::needle ? set.rules[group.rules[0]].pattern.mask.data() : nullptr;
    for (const uint32_t rule : group.rules) {
      group_of[rule] = static_cast<uint32_t>(number);
      if (candidates.briefs[rule].left != 0) ++group.alive;
    }
  }
  candidates.group_of = Shared<uint32_t>(std::move(group_of));
}

}  // namespace

void plan_candidates(RuleCandidates& candidates, const RuleSet& set,
                     std::span<const uint8_t> sample, ScanPath path) {
  candidates.kernels = &search_kernels(path);
  candidates.multi = &multi_kernels(path);
  candidates.briefs.make(set);
  candidates.fixed_at.clear();
  for (const PatchRule& rule : set.rules) {
    const std::vector<uint8_t>& mask = rule.pattern.mask;
    if (candidates.fixed_at.size() < mask.size()) candidates.fixed_at.resize(mask.size(), 0);
    for (size_t at = 0; at < mask.size(); ++at)
      candidates.fixed_at[at] |= mask[at] != 0 ? 1 : 0;
  }
  std::vector<uint32_t> all(set.rules.size());
  std::iota(all.begin(), all.end(), uint32_t{0});
  group_rules(candidates, set, all, sample);
}

void take_plan(RuleCandidates& candidates, const RuleCandidates& plan) {
  candidates = plan;
  for (CandidateGroup& group : candidates.groups)
    group.needle.bytes = group.masked.data();
}

void regroup_alive(RuleCandidates& candidates, const RuleSet& set,
                   std::span<const uint8_t> sample) {
  std::vector<uint32_t> alive;
  for (uint32_t rule = 0; rule < candidates.briefs.size(); ++rule)
    if (candidates.briefs[rule].left != 0) alive.push_back(rule);
  group_rules(candidates, set, alive, sample);
}

size_t group_search(const RuleCandidates& candidates, CandidateGroup& group,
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
      // The tables look at multi_slots bytes from the group's offset on: the
      // last positions, where fewer are held, are candidates as they are.
      const size_t reach = group.bucket_offset + multi_slots;
      const size_t tabled = held >= reach ? std::min(room, held - reach + 1) : 0;
      if (from < tabled) {
        const size_t found = candidates.multi->find(
            group.tables, bytes.data() + group.bucket_offset, from, tabled - 1);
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

void refresh_hits(CandidateGroup& group, std::span<const uint8_t> bytes, size_t from, size_t to,
                  size_t searched) {
  // The keys just past the block, which the next block's search takes as
  // they were, may have changed too.
  if (to > group.hits_to && from < group.hits_to + group.reach)
    group.floating_keys.carry_at = nullptr;
  // A position's bit was taken from the bytes its keys reach: a changed byte
  // reaches as many positions up to it.
  const size_t reach = group.reach;
  const size_t first = std::max({group.hits_from, searched, from >= reach ? from - reach + 1 : 0});
  const size_t last = std::min(group.hits_to, to);
  if (first >= last) return;
  if (last - first > refreshed_most || last + reach - 1 > bytes.size()) {
    forget_hits(group);
    return;
  }
  const size_t shift = first - group.hits_from;
  const size_t count = last - first;
  const uint64_t kept = ~(((uint64_t{1} << count) - 1) << shift);
  group.hits =
      (group.hits & kept) |
      tables_hits(group.hash_tables, bytes.data() + first, count, &group.floating_keys, shift)
          << shift;
}

void group_rules_at(const CandidateGroup& group, std::span<const uint8_t> bytes, size_t index,
                    std::vector<uint32_t>& rules, size_t changed_from, size_t changed_to) {
  switch (group.kind) {
    case FilterKind::needle:
      rules.push_back(group.rules[0]);
      return;
    case FilterKind::buckets: {
      const size_t from = rules.size();
      const size_t at = index + group.bucket_offset;
      const uint8_t buckets = at + multi_slots <= bytes.size()
                                  ? multi_buckets_at(group.tables, bytes.data() + at)
                                  : uint8_t{0xFF};
      for (size_t bucket = 0; bucket < multi_buckets; ++bucket) {
        if ((buckets >> bucket & 1U) == 0) continue;
        const std::vector<uint32_t>& in_bucket = group.bucket_rules[bucket];
        rules.insert(rules.end(), in_bucket.begin(), in_bucket.end());
      }
      if ((buckets & (buckets - 1)) != 0)  // more than one bucket
        std::sort(rules.begin() + static_cast<ptrdiff_t>(from), rules.end());
      return;
    }
    case FilterKind::hashed: {
      const size_t from = rules.size();
      for (const HashTable& table : group.hash_tables) {
        const size_t before = rules.size();
        if (!table.floating) {
          table_rules_at(table, bytes, index, rules);
        } else if (group.hits_to != 0 && index >= group.hits_from && index < group.hits_to) {
          floating_rules_at(
              table, bytes, index, rules,
              {&group.floating_keys, index - group.hits_from, changed_from, changed_to});
        } else {
          floating_rules_at(table, bytes, index, rules, {});
        }
        if (before != from && rules.size() != before) {
          std::inplace_merge(rules.begin() + static_cast<ptrdiff_t>(from),
                             rules.begin() + static_cast<ptrdiff_t>(before), rules.end());
        }
      }
      return;
    }
  }
}
