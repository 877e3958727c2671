// Where a rule scan looks closer: the window indexes at which some rule of a
// set may match, found by groups of rules that each pass over the bytes
// with a filter of their own. A few rules are each a group, found by their
// three rarest bytes as the patch scan finds its pattern; more are found in
// one pass by nibble tables over three of their bytes (their first, or
// where they fix more, a little further on), in buckets; many whose
// first four to eight bytes are fixed, by a hash of those bytes; of the
// others, many that fix two or more of their first 8 bytes alike, by a hash
// of those, many that fix four or more in a row a little further on, and
// many that fix two or more of 8 bytes alike a little further on, by a hash
// of those, and many that fix four or more in a row anywhere in their first
// 64 bytes, each at an offset of its own, by a hash of those (the rules that
// allow it, once there are more than bucket_group_most). Where the keys in
// a row are as long as the rules that fix fewest have them, a position
// whose key is held is looked at only when the longer key of some rule is
// held too. A filter may name a rule where it does not match (the scan
// compares every pattern in full), never the other way round. Not for use
// outside scan/.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "scan/rule.h"
#include "scan/search/multi.h"
#include "scan/search/search.h"

enum class FilterKind : uint8_t {
  needle,   // one rule, by its rarest bytes
  buckets,  // up to multi_buckets buckets of rules, by their first bytes
  hashed,   // rules that fix some of their bytes, by hashes of those
};

// The fixed bytes in a row that a hashed group's keys at the start and
// further on take: at least, and at most.
constexpr size_t hash_key_least = 4;
constexpr size_t hash_key_most = 8;

// A pattern's first and its last 8 bytes as words (the first byte lowest),
// each with the mask of the bits a match must hold. For a pattern shorter
// than 8 bytes the head covers it and the tail nothing; up to 16 bytes the
// two words say the whole pattern (`whole`).
struct PatternWords {
  uint64_t head = 0;
  uint64_t head_mask = 0;
  uint64_t tail = 0;
  uint64_t tail_mask = 0;
  uint32_t length = 0;
  bool whole = false;
};

PatternWords pattern_words(const Pattern& pattern);

// The bytes from `at` that the words of a pattern are compared with: at
// least 8, and at least the pattern.
constexpr size_t words_span(const PatternWords& words) {
  return words.length > 8 ? words.length : 8;
}

// Whether the bytes from `at` (at least words_span of them readable) hold
// the pattern's head and tail.
inline bool words_hold(const PatternWords& words, const uint8_t* at) {
  uint64_t head = 0;
  uint64_t tail = 0;
  std::memcpy(&head, at, sizeof head);
  std::memcpy(&tail, at + (words.length > 8 ? words.length - 8 : 0), sizeof tail);
  if constexpr (std::endian::native == std::endian::big) {
    head = __builtin_bswap64(head);
    tail = __builtin_bswap64(tail);
  }
  return (((head ^ words.head) & words.head_mask) | ((tail ^ words.tail) & words.tail_mask)) == 0;
}

// What the scan looks at of a rule at a candidate, in one cache line: its
// pattern's words, the matches it may still patch, and its patch when that
// is one byte without a guard (`plain`), the most common kind.
struct alignas(64) RuleBrief {
  PatternWords words;
  int64_t left = 0;  // INT64_MAX for no limit
  int64_t offset = 0;
  uint8_t write = 0;
  uint8_t write_mask = 0;
  bool literal = false;
  bool plain = false;
  bool counted = false;  // `left` was counted down since the briefs were made
};
static_assert(sizeof(RuleBrief) == 64);

RuleBrief brief_of(const PatchRule& rule);

// The briefs of a set's rules, a brief a rule. A scan changes them only by
// counting limits down, so that a copy assigned from another copy of the
// same making takes again only the briefs that either counted down.
class RuleBriefs {
 public:
  RuleBriefs() = default;
  RuleBriefs(const RuleBriefs&) = default;
  RuleBriefs(RuleBriefs&&) = default;
  RuleBriefs& operator=(RuleBriefs&&) = default;
  RuleBriefs& operator=(const RuleBriefs& other);
  ~RuleBriefs() = default;

  const RuleBrief& operator[](size_t rule) const { return all_[rule]; }
  size_t size() const { return all_.size(); }
  // Makes them anew, one a rule of `set`.
  void make(const RuleSet& set);
  // Counts one patch of `rule` down from its limit (none: it stays);
  // returns the limit left.
  int64_t count_down(size_t rule) {
    RuleBrief& brief = all_[rule];
    if (brief.left == INT64_MAX) return brief.left;
    if (!brief.counted) note_counted(rule);
    return --brief.left;
  }

 private:
  // Sets the `counted` of `rule`, and keeps its number.
  void note_counted(size_t rule);

  std::vector<RuleBrief> all_;
  std::vector<uint32_t> counted_;     // the rules whose `counted` is set
  std::shared_ptr<const char> made_;  // which making they are of
};

// Values made once and then only read, shared by the copies of a plan (the
// scan of each file takes one) instead of copied.
template <typename Value>
class Shared {
 public:
  Shared() = default;
  explicit Shared(std::vector<Value> values)
      : owned_(std::make_shared<const std::vector<Value>>(std::move(values))),
        data_(owned_->data()),
        size_(owned_->size()) {}
  Value operator[](size_t index) const { return data_[index]; }
  const Value* data() const { return data_; }
  const Value* begin() const { return data_; }
  const Value* end() const { return data_ + size_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  std::shared_ptr<const std::vector<Value>> owned_;
  const Value* data_ = nullptr;
  size_t size_ = 0;
};
using SharedBytes = Shared<uint8_t>;

// A pattern's 8 bytes from a hashed table's head offset on as a word and its
// mask, as the table first compares them.
struct PatternHead {
  uint64_t head = 0;
  uint64_t mask = 0;
};

// Rules by a hash of their `key_length` bytes from `key_offset` on (the
// first lowest in a word) under `key_mask` (all of them, or a shape's), all
// fixed in each rule's pattern: a byte a hash, 1 where some rule's key has
// it; and the rules by the top `directory_bits` bits of their keys' hashes
// and then by number, those of hash top h from rules[starts[h]] up to
// rules[starts[h + 1]], each with its pattern's 8 bytes from `head_offset`
// on (where the rules fix the most) in `heads` beside it.
struct HashTable {
  size_t key_offset = 0;
  size_t key_length = 0;
  uint64_t key_mask = 0;
  bool shaped = false;  // the key is a shape's
  size_t head_offset = 0;
  SharedBytes held;
  unsigned directory_bits = 0;
  Shared<uint32_t> starts;
  Shared<uint32_t> rules;
  Shared<PatternHead> heads;
  // Where some rules fix more bytes in a row from the key's offset on than
  // the key takes: a byte a hash of those longer keys (each rule's as long
  // as its run, up to hash_key_most), 1 where some rule has it, and the
  // masks of the lengths they have. A position whose key is held is a
  // candidate only when one of its longer keys is held too. Empty when no
  // rule fixes more.
  SharedBytes confirm;
  std::vector<uint64_t> confirm_masks;
  // Floating: each rule's key begins at an offset of its own (its first
  // hash_key_least or more fixed bytes in a row, up to floating_offset_most
  // in), `offsets` beside `rules`, and its head there; the rules by a place
  // of twice as many as the tops, of their hash top and offset together
  // (see floating_slot), and then by number; each hash top's rules' offsets
  // as bits (63 - offset), and all the offsets as bits (offset); key_offset
  // is 0.
  bool floating = false;
  Shared<uint8_t> offsets;
  Shared<uint64_t> top_offsets;
  uint64_t offsets_held = 0;
  size_t offset_most = 0;
  // With longer keys: the offsets of the rules by the top `longer_bits`
  // bits of their longer keys' hashes, as bits (63 - offset); a key found
  // makes candidates only at the offsets of the longer keys held there.
  Shared<uint64_t> longer_offsets;
  unsigned longer_bits = 0;
};

// The floating table's keys at the positions from a hashed group's
// hits_from on that the search of its hits looked at (up to 64 +
// floating_offset_most of them): which the table holds, a bit each, and
// their hashes.
struct FloatingKeys {
  std::array<uint64_t, 2> held{};
  std::array<uint32_t, 128> hashes{};
  // What the keys past a search's whole block of 64 positions make
  // candidates of in the 64 positions after it, a bit each, so that the
  // search of those (from `carry_at` in the window's bytes) takes them
  // instead of looking at those keys again; `carry_at` is nullptr where
  // nothing is kept (the block was short, or a byte those keys reach
  // changed since).
  uint64_t carry = 0;
  const uint8_t* carry_at = nullptr;
};

struct CandidateGroup {
  FilterKind kind = FilterKind::needle;
  Shared<uint32_t> rules;  // the numbers of its rules, in order
  size_t shortest = 0;     // the lengths of their patterns
  size_t longest = 0;
  // needle: the pattern as the search compares it (bytes under their mask).
  std::vector<uint8_t> masked;
  Needle needle;
  // buckets: the tables, of the bytes from `bucket_offset` on, and the
  // rules of each bucket, in order.
  MultiTables tables;
  size_t bucket_offset = 0;
  std::array<std::vector<uint32_t>, multi_buckets> bucket_rules;
  // hashed: one or two tables of keys at the patterns' start (keys of
  // hash_key_most bytes, and of fewer for the rules that fix fewer; or one
  // of the shorter keys for all, when that costs less), one of keys of a
  // shape (the bytes under key_mask) for rules that fix too few first bytes,
  // as many as at the start of keys further on for rules that no shape
  // takes, one of a shape's keys further on for the rules left, and a
  // floating one, last, for those left that have floating keys (or those
  // first, where that costs less), each position looked at by all; the
  // bytes from a position that their keys reach (hash_key_most from the
  // furthest key's offset); and which of the positions [hits_from, hits_to)
  // of the window, a bit each, had a key in one when they were last looked
  // at.
  std::vector<HashTable> hash_tables;
  size_t reach = hash_key_most;
  uint64_t hits = 0;
  FloatingKeys floating_keys;  // kept with `hits`
  size_t hits_from = 0;
  size_t hits_to = 0;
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
  size_t grouped = 0;         // the rules in them
  Shared<uint32_t> group_of;  // each rule's group
  RuleBriefs briefs;          // each rule's, its limit kept by the scan
  // 1 at each offset, up to the longest pattern's end, where some rule's
  // pattern fixes a bit: a write that changes a byte no rule fixes at a
  // position's offset makes and unmakes no match there.
  std::vector<uint8_t> fixed_at;
  const SearchKernels* kernels = nullptr;
  const MultiKernels* multi = nullptr;
};

// The furthest a key of fixed bytes in a row that does not begin a pattern
// may begin in it; a shape's key, the bytes a table compares first, and
// those that a group of buckets looks at (past those the rules' first bytes
// are free in few rules files).
constexpr size_t hash_offset_most = 8;
constexpr size_t shape_offset_most = 64;
constexpr size_t bucket_offset_most = 64;
// The furthest a floating key (see HashTable) begins in its pattern.
constexpr size_t floating_offset_most = 63;

// The fixed bytes, at least, of a shape: a key of the bytes that rules fix
// among 8 from one offset, not in a row.
constexpr size_t shape_bytes_least = 2;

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
// rarest bytes ranked by how often they occur in `sample`, and makes each
// rule's brief. Every group begins unknown, with all its rules alive.
void plan_candidates(RuleCandidates& candidates, const RuleSet& set,
                     std::span<const uint8_t> sample, ScanPath path);

// Makes `candidates` a copy of `plan` (as plan_candidates left it), its
// groups pointing at their own bytes.
void take_plan(RuleCandidates& candidates, const RuleCandidates& plan);

// Groups anew the rules that may still patch (their briefs' limits not
// reached), so that the filters no longer name the others; as
// plan_candidates, on the same path, keeping the briefs.
void regroup_alive(RuleCandidates& candidates, const RuleSet& set, std::span<const uint8_t> sample);

// group_find's search, where what the group looked at last does not tell.
size_t group_search(const RuleCandidates& candidates, CandidateGroup& group,
                    std::span<const uint8_t> bytes, size_t from, size_t limit);

// The first index from `from` below `limit` at which a rule of `group` may
// match, in `bytes`, the window's `held` bytes; `limit` when there is none.
// Only indexes where the group's shortest pattern lies in the bytes held
// count. A hashed group keeps what it looked at, and answers from it without
// a search where it holds the next candidate: once bytes held change or
// move, forget_hits must be called first.
inline size_t group_find(const RuleCandidates& candidates, CandidateGroup& group,
                         std::span<const uint8_t> bytes, size_t from, size_t limit) {
  if (group.kind == FilterKind::hashed && from >= group.hits_from && from < group.hits_to) {
    const uint64_t ahead = group.hits >> (from - group.hits_from);
    if (ahead != 0) return std::min(limit, from + static_cast<size_t>(std::countr_zero(ahead)));
  }
  return group_search(candidates, group, bytes, from, limit);
}

// Forgets what the group's search looked at.
inline void forget_hits(CandidateGroup& group) {
  group.hits_to = 0;
  group.floating_keys.carry_at = nullptr;
}

// After writes changed bytes of [from, to) of the held `bytes` (and none
// else since the group's last search), looks again at the positions from
// `searched` on (those below are not searched again) whose keys those bytes
// are part of, or forgets what was seen when they are many.
void refresh_hits(CandidateGroup& group, std::span<const uint8_t> bytes, size_t from, size_t to,
                  size_t searched);

// The rules of a table that is not floating whose key may be at a window
// index: table.rules[first + k] for k below `many`, in order; and the word
// of the bytes there that their heads are compared with, when `wide` (8
// bytes from the head offset held; without them no head tells a rule out).
struct TableHeads {
  size_t first = 0;
  size_t many = 0;
  uint64_t word = 0;
  bool wide = false;
};

// The hash of a key: its top hash_bits bits of a multiplication, one byte
// of a table's map of the keys held each.
constexpr unsigned hash_bits = 16;
constexpr uint64_t hash_factor = 0x9E3779B97F4A7C15U;

// The first `length` bytes from `at` (1 to 8), the first lowest.
inline uint64_t key_of(const uint8_t* at, size_t length) {
  uint64_t key = 0;
  for (size_t index = length; index-- > 0;)
    key = key << 8 | at[index];
  return key;
}

// The same, under `key_mask`, when 8 bytes from `at` may be read.
inline uint64_t key_within(const uint8_t* at, uint64_t key_mask) {
  uint64_t word = 0;
  std::memcpy(&word, at, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word & key_mask;
}

inline uint32_t hash_of(uint64_t key) {
  return static_cast<uint32_t>((key * hash_factor) >> (64 - hash_bits));
}

// The key of `table` for the position at `at` (or the pattern there): its
// bytes from the key's offset on under its mask, read as one word when
// `wide` (8 bytes from the offset readable), else as key_length bytes.
inline uint64_t table_key(const HashTable& table, const uint8_t* at, bool wide) {
  return wide ? key_within(at + table.key_offset, table.key_mask)
              : key_of(at + table.key_offset, table.key_length) & table.key_mask;
}

// The place in the table of the rules whose key may have the hash `hash`,
// and how many they are.
inline std::pair<size_t, size_t> rules_of(const HashTable& table, uint32_t hash) {
  const size_t top = hash >> (hash_bits - table.directory_bits);
  return {table.starts[top], table.starts[top + 1] - table.starts[top]};
}

// Those of `table` (not floating) at window index `index` of the held
// `bytes`: none where the key there is not held.
inline TableHeads table_heads_at(const HashTable& table, std::span<const uint8_t> bytes,
                                 size_t index) {
  TableHeads heads;
  const size_t key_at = index + table.key_offset;
  if (key_at + table.key_length > bytes.size()) return heads;
  const size_t head_at = index + table.head_offset;
  heads.wide = head_at + sizeof(uint64_t) <= bytes.size();
  heads.word = heads.wide ? key_within(bytes.data() + head_at, ~uint64_t{0}) : 0;
  // Where the heads begin at the key, the key is taken from their word.
  const uint64_t key =
      heads.wide && head_at == key_at
          ? heads.word & table.key_mask
          : table_key(table, bytes.data() + index, key_at + sizeof(uint64_t) <= bytes.size());
  const uint32_t hash = hash_of(key);
  if (table.held[hash] == 0) return heads;
  const auto [first, many] = rules_of(table, hash);
  heads.first = first;
  heads.many = many;
  return heads;
}

// Which of the `count` (up to 64) rules of `heads` from `done` on, a bit
// each, the bytes may hold by their heads; told apart without a branch.
inline uint64_t heads_kept(const HashTable& table, const TableHeads& heads, size_t done,
                           size_t count) {
  uint64_t kept = 0;
  const PatternHead* const from = table.heads.data() + heads.first + done;
  for (size_t at = 0; at < count; ++at) {
    kept |= uint64_t{!heads.wide || ((heads.word ^ from[at].head) & from[at].mask) == 0} << at;
  }
  return kept;
}

// Adds to `rules`, in order, the numbers of the rules of `group` that may
// match at window index `index` of the held `bytes`. What the group's
// search saw (brought up to date by refresh_hits) holds but for the bytes
// of [changed_from, changed_to), changed since: a floating table takes it
// where it covers the index, looking again only at the keys those bytes
// are part of.
void group_rules_at(const CandidateGroup& group, std::span<const uint8_t> bytes, size_t index,
                    std::vector<uint32_t>& rules, size_t changed_from = 0, size_t changed_to = 0);
