// The undo journal's text: its header and record lines, written and read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "scan/scan.h"

// The most changed bytes one journal line holds.
inline constexpr size_t max_record_bytes = 32;

inline constexpr std::string_view header_head = "patch-undo-journal 1 size ";

// The longest journal line: an offset of 19 digits, two hex strings of
// max_record_bytes bytes, two spaces and the line break.
inline constexpr size_t max_line = 19 + 2 * (2 * max_record_bytes) + 3;
static_assert(max_line == 150);

// The changes of a batch whose lines are formatted and written at once.
inline constexpr size_t journal_slice = 4096;

// Appends `value` in decimal to `out`.
void append_decimal(std::string& out, int64_t value);

// Appends `bytes` as upper-case hex, two digits a byte, to `out`.
void append_hex(std::string& out, std::span<const uint8_t> bytes);

// Appends "OFFSET OLD NEW\n" for the run of bytes starting at `offset`
// (`before` and `after` of equal length) to `out`.
void append_record(std::string& out, int64_t offset, std::span<const uint8_t> before,
                   std::span<const uint8_t> after);

// Appends the journal lines of `changes` (in the scan's order) to `out`:
// unchanged bytes left out, runs of consecutive changed bytes joined.
void append_journal_lines(std::span<const ScanChange> changes, std::string& out);

// One journal line in memory: `length` bytes from `offset`, their old values
// at pool[at, at + length) and their new ones right after.
struct UndoRun {
  int64_t offset = 0;
  size_t at = 0;
  uint16_t length = 0;
  bool restore = false;  // the file holds the new value of some byte of it
};

struct UndoJournal {
  int64_t size = 0;
  std::vector<UndoRun> runs;
  std::vector<uint8_t> pool;
};

// A decimal number of at most 19 digits that fits in int64_t, or -1.
int64_t read_decimal(std::string_view text);

// Takes one record line (without its line break). False when it is malformed,
// overlaps or precedes the one before, or reaches past the file's size.
bool read_record(std::string_view line, UndoJournal& journal);

// Takes the header line (without its line break). False when it is not one.
bool read_header(std::string_view line, UndoJournal& journal);
