// The patchers' options, shared by the skeleton that dispatches on them and
// the reading of the option mode's request.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cli/options.h"

// Ties each option to its table entry by position alone. A parsed option is known by its index in
// the table, and index_of turns an enumerator into that same number, so both lists must keep one
// order. The lookups below take an enumerator and search the parsed arguments by that index.
enum class Option : uint8_t {
  fragment,
  hex,
  fragment_file,
  encoding,
  offset,
  code,
  write,
  write_text,
  expect,
  max_count,
  range,
  rules,
  apply,
  filler,
  files0_from,
  dry_run,
  list,
  undo_log,
  undo,
  force,
  help,
  version,
};

// The size is written out: more entries than 22 do not compile, and with fewer the last would be
// left without a name, which the check of "version" catches.
inline constexpr std::array<OptionEntry, 22> option_table = {{
    {"fragment", OptionValue::required},
    {"hex", OptionValue::required},
    {"fragment-file", OptionValue::required},
    {"encoding", OptionValue::required},
    {"offset", OptionValue::required},
    {"code", OptionValue::required},
    {"write", OptionValue::required},
    {"write-text", OptionValue::required},
    {"expect", OptionValue::required},
    {"max-count", OptionValue::required},
    {"range", OptionValue::required},
    {"rules", OptionValue::required},
    {"apply", OptionValue::required},
    {"filler", OptionValue::required},
    {"files0-from", OptionValue::required},
    {"dry-run", OptionValue::none},
    {"list", OptionValue::none},
    {"undo-log", OptionValue::required},
    {"undo", OptionValue::required},
    {"force", OptionValue::none},
    {"help", OptionValue::none},
    {"version", OptionValue::none},
}};

constexpr size_t index_of(Option option) {
  return static_cast<size_t>(option);
}
// An entry added to the table alone shifts those after it: one put before "fragment-file" takes
// index 2, and this check fails.
static_assert(option_table[index_of(Option::fragment_file)].name == "fragment-file");
static_assert(option_table[index_of(Option::write_text)].name == "write-text");
static_assert(option_table[index_of(Option::rules)].name == "rules");
static_assert(option_table[index_of(Option::apply)].name == "apply");
static_assert(option_table[index_of(Option::files0_from)].name == "files0-from");
static_assert(option_table[index_of(Option::undo_log)].name == "undo-log");
static_assert(option_table[index_of(Option::force)].name == "force");
static_assert(option_table[index_of(Option::version)].name == "version");
// Option::version must stay the last enumerator: 21 + 1 = 22 entries.
static_assert(option_table.size() == index_of(Option::version) + 1);

inline bool given(const ParsedArgs& parsed, Option option) {
  return has_option(parsed, index_of(option));
}

// The value of the last `option` given; empty when it was not.
inline std::string_view value_of(const ParsedArgs& parsed, Option option) {
  const OptionHit* const hit = last_option(parsed, index_of(option));
  // An empty value that was given looks the same as an absent option; given() tells them apart.
  return hit == nullptr ? std::string_view{} : hit->value;
}
