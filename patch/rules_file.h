// A rules file of the option mode: one rule a line,
//   PATTERN OFFSET WRITE [expect=HEX] [max=N]
// PATTERN and WRITE are text in double quotes (converted as --fragment's
// text is; \" \\ and \xHH escapes, \xHH a byte as it is) or hex bytes with
// ?? and half-byte masks, optionally separated by colons, no spaces. OFFSET
// is as --offset, expect= as --expect, max= as --max-count. Empty lines and
// lines whose first non-blank character is # are skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/encoding.h"
#include "cli/values.h"

// The most rules one file may hold.
inline constexpr size_t max_rules = 100000;

struct RuleLine {
  MaskedBytes pattern;
  int64_t offset = 0;
  MaskedBytes write;
  MaskedBytes expect;  // empty: no guard
  int64_t max = -1;    // -1: no limit
  size_t line = 0;     // where it stands in the file, from 1
};

// Parses the text of a rules file named `name` (for messages). False with
// "NAME:LINE: what is wrong" in `error` at the first fault.
bool parse_rules(std::string_view text, std::string_view name, const UserLocale& locale,
                 const Encoding& encoding, std::vector<RuleLine>& rules, std::string& error);

// Reads and parses the rules file `path` (a file of up to 64 MiB). False with
// the complaint in `error` ("PATH: why" when it cannot be read).
bool read_rules_file(const char* path, const UserLocale& locale, const Encoding& encoding,
                     std::vector<RuleLine>& rules, std::string& error);
