// Where a rule scan looks closer: the window indexes at which some rule of a
// set may match, found by groups of rules that each pass over the bytes
// with a filter of their own. A few rules are each a group, found by their
// three rarest bytes as the patch scan finds its pattern; more are found in
// one pass by nibble tables over their first bytes, in buckets; many whose
// first four to eight bytes are fixed, by a hash of those bytes (the rules
// that allow it, once there are more than bucket_group_most). A filter may
// name a rule where it does not match (the scan compares every pattern in
// full), never the other way round. Not for use outside scan/.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "scan/rule.h"
#include "scan/search/multi.h"
#include "scan/search/search.h"

enum class FilterKind : uint8_t {
  needle,   // one rule, by its rarest bytes
  buckets,  // up to multi_buckets buckets of rules, by their first bytes
  hashed,   // rules whose first bytes are fixed, by a hash of those
};

// The fixed first bytes that a hashed group's keys take: at least, and at most.
constexpr size_t hash_key_least = 4;
constexpr size_t hash_key_most = 8;

// A key of a hashed group and its rules: keys[begin] up to keys[end]; a free
// slot has an end of 0.
struct HashSlot {
  uint64_t key = 0;
  uint32_t begin = 0;
  uint32_t end = 0;
};

struct CandidateGroup {
  FilterKind kind = FilterKind::needle;
  std::vector<uint32_t> rules;  // the numbers of its rules, in order
  size_t shortest = 0;          // the lengths of their patterns
  size_t longest = 0;
  // needle: the pattern as the search compares it (bytes under their mask).
  std::vector<uint8_t> masked;
  Needle needle;
  // buckets: the tables and the rules of each bucket, in order.
  MultiTables tables;
  std::array<std::vector<uint32_t>, multi_buckets> bucket_rules;
  // hashed: the length of its keys (the rules' first bytes, the first
  // lowest in a word) and the mask of their bits, a bit a hash of the keys,
  // the keys with their rules by key and rule, and a table of the keys
  // (2^slot_bits slots, each key in the first free one from its own on).
  size_t key_length = 0;
  uint64_t key_mask = 0;
  std::vector<uint64_t> hash_bits;
  std::vector<std::pair<uint64_t, uint32_t>> keys;
  unsigned slot_bits = 0;
  std::vector<HashSlot> slots;
  // The rules of the group that may still patch, and the search's state:
  // while `known`, no candidate lies between where it began and `next`, a
  // candidate or the end of the range searched. Once not known, the search
  // begins again at `resume` at the earliest.
  size_t alive = 0;
  size_t next = 0;
  size_t resume = 0;
  bool known = false;
};

struct RuleCandidates {
  std::vector<CandidateGroup> groups;
  std::vector<uint32_t> group_of;  // each rule's group
  const SearchKernels* kernels = nullptr;
  const MultiKernels* multi = nullptr;
};

// Up to this many rules are each a group of their own (kept as they are when
// the other rules are hashed); a group of buckets takes up to
// bucket_group_most rules, and sets of more than that hash the rules that
// allow it.
constexpr size_t needle_groups_most = 4;
// Up to this many, they are each a group of their own all the same where
// the buckets' tables would take many positions of the sample as candidates.
constexpr size_t needle_groups_tried = 16;
constexpr size_t bucket_group_most = 32;

// Groups the rules of `set` (every rule valid) for the search on `path`, the
// rarest bytes ranked by how often they occur in `sample`. Every group
// begins unknown, with all its rules alive.
void plan_candidates(RuleCandidates& candidates, const RuleSet& set,
                     std::span<const uint8_t> sample, ScanPath path);

// The first index from `from` below `limit` at which a rule of `group` may
// match, in `bytes`, the window's `held` bytes; `limit` when there is none.
// Only indexes where the group's shortest pattern lies in the bytes held
// count.
size_t group_find(const RuleCandidates& candidates, const CandidateGroup& group,
                  std::span<const uint8_t> bytes, size_t from, size_t limit);

// Adds to `rules` the numbers of the rules of `group` that may match at
// window index `index` of the held `bytes`.
void group_rules_at(const CandidateGroup& group, std::span<const uint8_t> bytes, size_t index,
                    std::vector<uint32_t>& rules);
