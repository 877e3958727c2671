#include "journal/format.h"

#include <array>
#include <charconv>
#include <system_error>

#include "cli/values.h"

namespace {

constexpr std::array<char, 16> hex_digits = {'0', '1', '2', '3', '4', '5', '6', '7',
                                             '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};

}  // namespace

void append_decimal(std::string& out, int64_t value) {
  std::array<char, 24> digits{};
  char* const end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  out.append(digits.data(), end);
}

void append_hex(std::string& out, std::span<const uint8_t> bytes) {
  for (const uint8_t byte : bytes) {
    out += hex_digits[byte >> 4];
    out += hex_digits[byte & 15];
  }
}

void append_record(std::string& out, int64_t offset, std::span<const uint8_t> before,
                   std::span<const uint8_t> after) {
  append_decimal(out, offset);
  out += ' ';
  append_hex(out, before);
  out += ' ';
  append_hex(out, after);
  out += '\n';
}

void append_journal_lines(std::span<const ScanChange> changes, std::string& out) {
  std::array<uint8_t, max_record_bytes> before{};
  std::array<uint8_t, max_record_bytes> after{};
  int64_t start = 0;
  size_t length = 0;
  const auto flush = [&] {
    if (length > 0) {
      append_record(out, start, std::span(before).first(length), std::span(after).first(length));
    }
    length = 0;
  };
  for (const ScanChange& change : changes) {
    if (change.before == change.after) continue;
    if (length == max_record_bytes || (length > 0 && change.offset != start + int64_t(length))) {
      flush();
    }
    if (length == 0) start = change.offset;
    before[length] = change.before;
    after[length] = change.after;
    ++length;
  }
  flush();
}

// A decimal number of at most 19 digits that fits in int64_t, or -1.
int64_t read_decimal(std::string_view text) {
  if (text.empty() || text.size() > 19) return -1;
  int64_t value = 0;
  for (const char ch : text) {
    if (ch < '0' || ch > '9') return -1;
  }
  const auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), value);
  return code == std::errc{} && end == text.data() + text.size() ? value : -1;
}

namespace {

// Appends the bytes of an even-length hex string to `out`. False on any other text.
bool read_hex(std::string_view text, std::vector<uint8_t>& out) {
  if (text.size() % 2 != 0) return false;
  for (size_t index = 0; index < text.size(); index += 2) {
    const int high = hex_digit(text[index]);
    const int low = hex_digit(text[index + 1]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<uint8_t>(high * 16 + low));
  }
  return true;
}

}  // namespace

// Takes one record line (without its line break). False when it is malformed,
// overlaps or precedes the one before, or reaches past the file's size.
bool read_record(std::string_view line, UndoJournal& journal) {
  const size_t first = line.find(' ');
  const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos) return false;
  const int64_t offset = read_decimal(line.substr(0, first));
  const std::string_view before = line.substr(first + 1, second - first - 1);
  const std::string_view after = line.substr(second + 1);
  if (offset < 0 || before.empty() || before.size() != after.size() ||
      before.size() > 2 * max_record_bytes) {
    return false;
  }
  const auto length = static_cast<uint16_t>(before.size() / 2);
  const int64_t previous_end =
      journal.runs.empty() ? 0 : journal.runs.back().offset + journal.runs.back().length;
  if (offset < previous_end || offset > journal.size - length) return false;
  const size_t at = journal.pool.size();
  if (!read_hex(before, journal.pool) || !read_hex(after, journal.pool)) return false;
  journal.runs.push_back({offset, at, length, false});
  return true;
}

bool read_header(std::string_view line, UndoJournal& journal) {
  if (line.substr(0, header_head.size()) != header_head) return false;
  journal.size = read_decimal(line.substr(header_head.size()));
  return journal.size >= 0;
}
