// A rule set applied the literal way, over bytes in memory: every position
// in turn, every rule in its order, each compared with the bytes as they are
// then. The rule scan must give exactly its bytes, count, skips and changes:
// one change a byte written, however often, from its first value to its
// last, in the order of the file.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "scan/rule.h"
#include "scan/scan.h"

struct RuleReference {
  std::vector<uint8_t> after;
  int64_t count = 0;
  int64_t skipped = 0;
  std::vector<ScanChange> changes;
};

inline RuleReference reference_rules(const std::vector<uint8_t>& file, const RuleSet& set) {
  RuleReference result{file, 0, 0, {}};
  std::vector<uint8_t>& bytes = result.after;
  const auto size = static_cast<int64_t>(bytes.size());
  std::vector<int64_t> patched(set.rules.size(), 0);
  std::map<int64_t, uint8_t> first;  // each byte written: its value before the first write
  for (int64_t position = set.from < 0 ? 0 : set.from; position < size && position < set.to;
       ++position) {
    bool any_left = false;
    for (size_t number = 0; number < set.rules.size(); ++number) {
      const PatchRule& rule = set.rules[number];
      if (rule.max_matches >= 0 && patched[number] >= rule.max_matches) continue;
      any_left = true;
      const auto length = static_cast<int64_t>(rule.pattern.bytes.size());
      if (position + length > size) continue;
      bool match = true;
      for (int64_t at = 0; at < length && match; ++at) {
        match = masked_equal(bytes[static_cast<size_t>(position + at)],
                             rule.pattern.bytes[static_cast<size_t>(at)],
                             rule.pattern.mask[static_cast<size_t>(at)]);
      }
      if (!match) continue;
      // Bytes of the patch from index `at` on: inside the file while
      // offset + at < size - position.
      const int64_t room = size - position;
      bool guarded = true;
      for (size_t at = 0; at < rule.expect.bytes.size() && guarded; ++at) {
        if (rule.expect.mask[at] == 0) continue;
        if (rule.offset >= room || static_cast<int64_t>(at) >= room - rule.offset) {
          guarded = false;
          break;
        }
        const auto index = static_cast<size_t>(position + rule.offset + static_cast<int64_t>(at));
        guarded = masked_equal(bytes[index], rule.expect.bytes[at], rule.expect.mask[at]);
      }
      if (!guarded) {
        ++result.skipped;
        continue;
      }
      ++patched[number];
      for (size_t at = 0; at < rule.write.bytes.size(); ++at) {
        if (rule.offset >= room || static_cast<int64_t>(at) >= room - rule.offset) break;
        if (rule.write.mask[at] == 0) continue;
        const int64_t target = position + rule.offset + static_cast<int64_t>(at);
        uint8_t& byte = bytes[static_cast<size_t>(target)];
        const uint8_t after = masked_write(byte, rule.write.bytes[at], rule.write.mask[at]);
        first.emplace(target, byte);
        byte = after;
      }
    }
    if (!any_left) break;
  }
  for (const auto& [offset, before] : first)
    result.changes.push_back({offset, before, bytes[static_cast<size_t>(offset)]});
  result.count = static_cast<int64_t>(result.changes.size());
  return result;
}
