/*
 * Turns undo journal lines into structures and back. The append_ functions add finished lines or
 * parts of them to the caller's string; the read_ functions take one line without its newline and
 * answer false or a negative number to text that does not fit the format exactly. No state is kept
 * between calls, so the caller carries the running CRC: a header's starts from 0, an end line's
 * from the CRC of the nonce, and a commit's continues the value passed in. Runs read back point
 * into the caller's `room` and hold only until that buffer is used again.
 */
#include "journal/format.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <system_error>

#include "cli/values.h"

namespace {

constexpr std::array<char, 16> hex_digits = {'0', '1', '2', '3', '4', '5', '6', '7',
                                             '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};

constexpr std::string_view v1_head = "patch-undo-journal 1 size ";
constexpr std::string_view v2_head = "patch-undo-journal 2 nonce ";

void append_fixed_hex(std::string& out, uint64_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out += hex_digits[(value >> shift) & 15];
}

void append_time(std::string& out, int64_t sec, int64_t nsec) {
  append_decimal(out, sec);
  out += '.';
  std::string digits;
  append_decimal(digits, nsec);
  // Pads to nine digits, 5000000 becoming 005000000. `nsec` must lie in 0 to 999,999,999, as a
  // longer number would wrap the unsigned count of zeros.
  out.append(9 - digits.size(), '0');
  out += digits;
}

// Splits `line` at single spaces into exactly `fields.size()` fields, none
// empty. False when the count differs.
template <size_t count>
bool split_fields(std::string_view line, std::array<std::string_view, count>& fields) {
  size_t from = 0;
  for (size_t index = 0; index < count; ++index) {
    const size_t space = line.find(' ', from);
    const bool last = index + 1 == count;
    // Only the last field may lack a space after it, so one test refuses both too few and too many
    // fields. Two spaces in a row give an empty field, refused below.
    if (last != (space == std::string_view::npos)) return false;
    fields[index] = line.substr(from, last ? std::string_view::npos : space - from);
    if (fields[index].empty()) return false;
    from = space + 1;
  }
  return true;
}

// A name of 1 to max_name_bytes bytes, 2 hex digits a byte.
bool read_name(std::string_view text, std::string& name) {
  if (text.empty() || text.size() % 2 != 0 || text.size() > 2 * max_name_bytes) return false;
  name.clear();
  for (size_t at = 0; at < text.size(); at += 2) {
    const int high = hex_digit(text[at]);
    const int low = hex_digit(text[at + 1]);
    if (high < 0 || low < 0) return false;
    name += static_cast<char>(high * 16 + low);
  }
  return true;
}

// Exactly `digits` hex digits (0 for any positive count), as a number.
bool read_fixed_hex(std::string_view text, size_t digits, uint64_t& value) {
  // Sixteen digits are the most a uint64_t holds; more would shift the first ones out unnoticed.
  if ((digits != 0 && text.size() != digits) || text.empty() || text.size() > 16) return false;
  value = 0;
  for (const char ch : text) {
    const int digit = hex_digit(ch);
    if (digit < 0) return false;
    value = value * 16 + static_cast<uint64_t>(digit);
  }
  return true;
}

// The bytes of an even-length hex string, at most `room.size()` of them.
// Returns how many, or -1 on any other text.
int64_t read_hex_bytes(std::string_view text, std::span<uint8_t> room) {
  if (text.empty() || text.size() % 2 != 0 || text.size() / 2 > room.size()) return -1;
  for (size_t index = 0; index < text.size(); index += 2) {
    const int high = hex_digit(text[index]);
    const int low = hex_digit(text[index + 1]);
    if (high < 0 || low < 0) return -1;
    room[index / 2] = static_cast<uint8_t>(high * 16 + low);
  }
  return static_cast<int64_t>(text.size() / 2);
}

// SEC.NSEC with 9 digits of nanoseconds.
bool read_time(std::string_view text, int64_t& sec, int64_t& nsec) {
  const size_t dot = text.find('.');
  // Nine digits are required because the fraction is read as a whole number: 12.5 would otherwise
  // mean 5 nanoseconds, not half a second.
  if (dot == std::string_view::npos || text.size() - dot - 1 != 9) return false;
  sec = read_decimal(text.substr(0, dot));
  nsec = read_decimal(text.substr(dot + 1));
  return sec >= 0 && nsec >= 0;
}

bool read_unsigned(std::string_view text, uint64_t& value) {
  const auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && text[0] != '+' && text[0] != '-' && code == std::errc{} &&
         end == text.data() + text.size();
}

bool read_crc(std::string_view text, uint32_t& crc) {
  uint64_t value = 0;
  if (!read_fixed_hex(text, 8, value)) return false;
  crc = static_cast<uint32_t>(value);
  return true;
}

bool read_v1_run(std::string_view line, int64_t size, RunBytes& room, JournalRun& run) {
  std::array<std::string_view, 3> fields;
  if (!split_fields(line, fields)) return false;
  const std::span<uint8_t> before = std::span(room).first(max_v1_record_bytes);
  const std::span<uint8_t> after = std::span(room).subspan(max_v1_record_bytes);
  run.offset = read_decimal(fields[0]);
  const int64_t old_count = read_hex_bytes(fields[1], before);
  const int64_t new_count = read_hex_bytes(fields[2], after.first(max_v1_record_bytes));
  if (run.offset < 0 || old_count < 0 || old_count != new_count) return false;
  run.count = static_cast<uint32_t>(old_count);
  run.stride = 1;
  run.before = before.first(run.count);
  run.after = after.first(run.count);
  for (uint32_t index = 0; index < run.count; ++index) {
    if (run.before[index] == run.after[index]) return false;
  }
  return run.offset <= size - int64_t{run.count};
}

bool read_v2_run(std::string_view line, int64_t size, RunBytes& room, JournalRun& run) {
  std::array<std::string_view, 5> fields;
  if (!split_fields(line, fields)) return false;
  run.offset = read_decimal(fields[0]);
  const int64_t count = read_decimal(fields[1]);
  run.stride = read_decimal(fields[2]);
  // A single byte has no distance to a next one, so its stride must be 1, as append_runs writes
  // it.
  if (run.offset < 0 || count < 1 || count > int64_t{max_run_bytes} || run.stride < 1 ||
      (count == 1 && run.stride != 1)) {
    return false;
  }
  run.count = static_cast<uint32_t>(count);
  const std::span<uint8_t> after = std::span(room).first(1);
  const std::span<uint8_t> before = std::span(room).subspan(1, max_run_bytes);
  if (fields[3].size() != 2 || read_hex_bytes(fields[3], after) != 1) return false;
  const int64_t old_count = read_hex_bytes(fields[4], before);
  // One old byte stands for all `count` positions; otherwise there must be one for each.
  if (old_count != 1 && old_count != count) return false;
  run.after = after;
  run.before = before.first(static_cast<size_t>(old_count));
  for (const uint8_t old : run.before) {
    if (old == after[0]) return false;
  }
  // The last byte, without overflow: stride × (count − 1) < size − offset.
  if (run.offset >= size) return false;
  // With size 100, offset 10 and stride 30 the quotient is 89 / 30 = 2, so 3 bytes fit (10, 40,
  // 70) and a fourth at 100 does not.
  return (size - 1 - run.offset) / run.stride >= count - 1;
}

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

void append_header(std::string& out, const JournalHeader& header) {
  const size_t from = out.size();
  out += v2_head;
  append_fixed_hex(out, header.nonce, 16);
  out += " device ";
  out += std::to_string(header.device);
  out += " inode ";
  out += std::to_string(header.inode);
  out += " size ";
  append_decimal(out, header.size);
  out += " mtime ";
  append_time(out, header.mtime_sec, header.mtime_nsec);
  if (!header.name.empty() && header.name.size() <= max_name_bytes) {
    out += " name ";
    append_hex(out, {reinterpret_cast<const uint8_t*>(header.name.data()), header.name.size()});
  }
  const uint32_t crc = crc_over(0, std::string_view(out).substr(from));
  out += " crc ";
  append_fixed_hex(out, crc, 8);
  out += '\n';
}

// Joins changes greedily while the new byte stays the same and the offsets keep one distance. Old
// byte 74 and new byte 90 (hex) at offsets 10, 14 and 18 become the one line `10 3 4 90 74`.
void append_runs(std::span<const ScanChange> changes, std::string& out) {
  std::array<uint8_t, max_run_bytes> before{};
  int64_t start = 0;
  int64_t stride = 0;  // 0 until the record holds two bytes
  uint32_t count = 0;
  uint8_t after = 0;
  bool same_before = true;
  const auto flush = [&] {
    if (count == 0) return;
    append_decimal(out, start);
    out += ' ';
    append_decimal(out, count);
    out += ' ';
    // `stride` may still hold the previous record's value here, since only a second byte sets it.
    append_decimal(out, count == 1 ? 1 : stride);
    out += ' ';
    append_hex(out, std::span(&after, 1));
    out += ' ';
    append_hex(out, std::span(before).first(same_before ? 1 : count));
    out += '\n';
    count = 0;
  };
  for (const ScanChange& change : changes) {
    if (change.before == change.after) continue;
    if (count > 0) {
      const int64_t last = start + (count == 1 ? 0 : stride * int64_t{count - 1});
      const int64_t gap = change.offset - last;
      // The second byte sets the stride, so any positive gap will do; a repeated or smaller offset
      // starts a new record.
      const bool joins =
          change.after == after && count < max_run_bytes && (count == 1 ? gap > 0 : gap == stride);
      if (!joins) {
        flush();
      } else if (count == 1) {
        stride = gap;
      }
    }
    if (count == 0) {
      start = change.offset;
      after = change.after;
      same_before = true;
    }
    // For the first byte before[0] may be left over from an earlier record, hence the test of
    // `count`. All old bytes are stored even while they agree, because a later one may differ and
    // then the whole list is written.
    same_before = same_before && (count == 0 || change.before == before[0]);
    before[count] = change.before;
    ++count;
  }
  flush();
}

// Feeds the nonce highest byte first, so that the result does not depend on the machine's byte
// order. As the seed of an end line's CRC it ties that line to its journal: under another nonce
// the check fails, barring a collision.
uint32_t nonce_crc(uint64_t nonce) {
  std::array<uint8_t, 8> bytes{};
  for (size_t index = 0; index < bytes.size(); ++index)
    bytes[index] = static_cast<uint8_t>(nonce >> (56 - 8 * index));
  return static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), bytes.data(), bytes.size()));
}

uint32_t crc_over(uint32_t crc, std::string_view text) {
  // zlib takes its length as uInt: long texts go in pieces.
  constexpr size_t piece = size_t{1} << 30;
  for (size_t from = 0; from < text.size(); from += piece) {
    const size_t length = std::min(piece, text.size() - from);
    crc = static_cast<uint32_t>(
        crc32(crc, reinterpret_cast<const Bytef*>(text.data() + from), static_cast<uInt>(length)));
  }
  return crc;
}

void append_commit(std::string& out, uint64_t sequence, uint64_t length, uint32_t crc) {
  const size_t from = out.size();
  out += "c ";
  out += std::to_string(sequence);
  out += ' ';
  out += std::to_string(length);
  out += ' ';
  // Covers the line through the space before the digits, on top of the passed value. read_commit
  // reports that same length as commit.text; for sequence 3 and length 120 it is 8 bytes.
  crc = crc_over(crc, std::string_view(out).substr(from));
  append_fixed_hex(out, crc, 8);
  out += '\n';
}

// read_end accepts the line only if `crc` is nonce_crc of the journal's nonce.
void append_end(std::string& out, const JournalEnd& end, uint32_t crc) {
  const size_t from = out.size();
  out += "e ";
  out += std::to_string(end.sequence);
  out += ' ';
  append_decimal(out, end.size);
  out += ' ';
  append_time(out, end.mtime_sec, end.mtime_nsec);
  out += ' ';
  crc = crc_over(crc, std::string_view(out).substr(from));
  append_fixed_hex(out, crc, 8);
  out += '\n';
}

int64_t read_decimal(std::string_view text) {
  // The largest int64_t has 19 digits. A 19-digit number above it passes here but makes from_chars
  // fail, so it yields -1 too.
  if (text.empty() || text.size() > 19) return -1;
  for (const char ch : text) {
    if (ch < '0' || ch > '9') return -1;
  }
  int64_t value = 0;
  const auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), value);
  return code == std::errc{} && end == text.data() + text.size() ? value : -1;
}

bool read_header(std::string_view line, JournalHeader& header) {
  // Version 1 has no nonce or CRC: all after the prefix is the size. `header` is replaced even
  // when that size is bad, while a failed version 2 line leaves it as it was.
  if (line.substr(0, v1_head.size()) == v1_head) {
    header = JournalHeader{};
    header.version = 1;
    header.size = read_decimal(line.substr(v1_head.size()));
    return header.size >= 0;
  }
  // With a name, its two fields come before the CRC's.
  std::array<std::string_view, 16> fields;
  std::array<std::string_view, 14> unnamed;
  const bool named = split_fields(line, fields);
  if (!named) {
    if (!split_fields(line, unnamed)) return false;
    // Moves the CRC pair from places 12 and 13 to 14 and 15, where a named header has it, so that
    // the checks below serve both forms. The copy also overwrites what the failed 16-field split
    // left.
    std::copy(unnamed.begin(), unnamed.end(), fields.begin());
    fields[14] = fields[12];
    fields[15] = fields[13];
  }
  constexpr std::array<std::string_view, 7> names = {
      "patch-undo-journal", "nonce", "device", "inode", "size", "mtime", "crc"};
  if (fields[1] != "2" || (named && fields[12] != "name")) return false;
  for (size_t index = 0; index < names.size(); ++index) {
    // Labels stand at the even places from 0 to 10; the last one, `crc`, is at 14 because 12
    // belongs to the name.
    const size_t at = index == 0 ? 0 : index + 1 == names.size() ? 14 : 2 * index;
    if (fields[at] != names[index]) return false;
  }
  JournalHeader read;
  read.version = 2;
  uint32_t crc = 0;
  const bool parsed =
      read_fixed_hex(fields[3], 16, read.nonce) && read_unsigned(fields[5], read.device) &&
      read_unsigned(fields[7], read.inode) && (read.size = read_decimal(fields[9])) >= 0 &&
      read_time(fields[11], read.mtime_sec, read.mtime_nsec) && read_crc(fields[15], crc) &&
      (!named || read_name(fields[13], read.name));
  if (!parsed) return false;
  // Drops the 8 digits and the 5 characters of " crc ", leaving the text over which append_header
  // took the CRC.
  const size_t covered = line.size() - fields[15].size() - std::string_view(" crc ").size();
  if (crc_over(0, line.substr(0, covered)) != crc) return false;
  header = read;
  return true;
}

// Looks at the first byte only. Records start with a decimal digit, so they cannot be mistaken; an
// empty line counts as a record and read_run then refuses it.
LineKind kind_of(std::string_view line) {
  if (!line.empty() && line[0] == 'c') return LineKind::commit;
  if (!line.empty() && line[0] == 'e') return LineKind::end;
  return LineKind::record;
}

bool read_run(int version, std::string_view line, int64_t size, RunBytes& room, JournalRun& run) {
  return version == 1 ? read_v1_run(line, size, room, run) : read_v2_run(line, size, room, run);
}

bool read_commit(std::string_view line, JournalCommit& commit) {
  std::array<std::string_view, 4> fields;
  if (!split_fields(line, fields) || fields[0] != "c") return false;
  const int64_t sequence = read_decimal(fields[1]);
  const int64_t length = read_decimal(fields[2]);
  // Parses without judging the CRC, which continues a value only the caller has: the caller must
  // run crc_over on the first commit.text bytes of the line and compare.
  if (sequence < 1 || length < 1 || !read_crc(fields[3], commit.crc)) return false;
  commit.sequence = static_cast<uint64_t>(sequence);
  commit.length = static_cast<uint64_t>(length);
  commit.text = line.size() - fields[3].size();
  return true;
}

bool read_end(std::string_view line, uint64_t nonce, JournalEnd& end) {
  std::array<std::string_view, 5> fields;
  if (!split_fields(line, fields) || fields[0] != "e") return false;
  const int64_t sequence = read_decimal(fields[1]);
  uint32_t crc = 0;
  JournalEnd read;
  read.size = read_decimal(fields[2]);
  if (sequence < 0 || read.size < 0 || !read_time(fields[3], read.mtime_sec, read.mtime_nsec) ||
      !read_crc(fields[4], crc)) {
    return false;
  }
  read.sequence = static_cast<uint64_t>(sequence);
  const size_t covered = line.size() - fields[4].size();
  if (crc_over(nonce_crc(nonce), line.substr(0, covered)) != crc) return false;
  end = read;
  return true;
}
