/*
 * Turns the text of a rules file into a list of RuleLine values, or into one complaint that says
 * where reading stopped. The file is read whole under a size cap, walked line by line, and each
 * line that holds a rule is cut into fields that go to the value parsers shared with the command
 * line. Fields are views into the text just read, while the bytes of a rule are its own, so the
 * text can be dropped afterwards. The first fault ends the work, and each layer puts its own
 * context in front of the message.
 */
#include "patch/rules_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fileio/fileio.h"
#include "patch/text_lines.h"

namespace {

// The longest rules file read.
constexpr size_t max_rules_file = 64 * 1024 * 1024;

// Carriage return counts as a blank, so lines ending in CRLF parse like those ending in LF alone.
bool blank(char ch) {
  return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\v' || ch == '\f';
}

// A complaint of the value parsers without the option name they begin with.
std::string without_option(const std::string& complaint) {
  // rfind with position 0 is a prefix test. "--offset: bad" becomes "bad"; a complaint that does
  // not begin with "--" or has no ": " passes unchanged.
  if (complaint.rfind("--", 0) != 0) return complaint;
  const size_t colon = complaint.find(": ");
  return colon == std::string::npos ? complaint : complaint.substr(colon + 2);
}

// The fields of one line: a quoted field runs to its closing quote (kept,
// quotes and escapes as written), any other to the next blank. False with
// the complaint when a quote is not closed.
bool split_fields(std::string_view line, std::vector<std::string_view>& fields,
                  std::string& error) {
  size_t at = 0;
  while (at < line.size()) {
    if (blank(line[at])) {
      ++at;
      continue;
    }
    const size_t start = at;
    if (line[at] == '"') {
      // A backslash takes the next character with it, so an escaped quote does not end the field:
      // in "a\"b" the scan stops at index 5 and the field is 6 characters long.
      for (++at; at < line.size() && line[at] != '"'; ++at) {
        if (line[at] == '\\') ++at;
      }
      // A backslash at the end of the line moves `at` beyond line.size(), so an equality test
      // would not be enough.
      if (at >= line.size()) {
        error = "a quoted text is not closed";
        return false;
      }
      ++at;
      if (at < line.size() && !blank(line[at])) {
        error = "a blank must follow a quoted text";
        return false;
      }
    } else {
      while (at < line.size() && !blank(line[at]))
        ++at;
    }
    fields.push_back(line.substr(start, at - start));
  }
  return true;
}

// A quoted field as bytes: its text converted into the encoding, its \xHH
// bytes as they are. False with the complaint.
bool quoted_bytes(std::string_view field, const UserLocale& locale, const Encoding& encoding,
                  std::vector<uint8_t>& bytes, std::string& error) {
  // split_fields lets a quoted field through only with both its quotes, so the size is at least 2
  // and the subtraction cannot wrap.
  const std::string_view inside = field.substr(1, field.size() - 2);
  std::string text;
  // Plain text gathers in `text` and is converted a run at a time, so characters of several bytes
  // reach the conversion whole. Flushing before each \xHH byte keeps the order: ab\x00cd gives
  // converted ab, the byte 0, then converted cd.
  const auto flush = [&]() {
    if (text.empty()) return true;
    std::vector<uint8_t> converted;
    if (!encode_text("text", text, locale, encoding, converted, error)) {
      error = without_option(error);
      return false;
    }
    bytes.insert(bytes.end(), converted.begin(), converted.end());
    text.clear();
    return true;
  };
  for (size_t at = 0; at < inside.size(); ++at) {
    if (inside[at] != '\\') {
      text += inside[at];
      continue;
    }
    const char escaped = at + 1 < inside.size() ? inside[at + 1] : '\0';
    if (escaped == '"' || escaped == '\\') {
      text += escaped;
      ++at;
      continue;
    }
    // Both digits must lie inside the quotes. For \x41 the byte is 4 * 16 + 1 = 65, and it skips
    // the conversion.
    if (escaped == 'x' && at + 3 < inside.size() && hex_digit(inside[at + 2]) >= 0 &&
        hex_digit(inside[at + 3]) >= 0) {
      if (!flush()) return false;
      bytes.push_back(
          static_cast<uint8_t>(hex_digit(inside[at + 2]) * 16 + hex_digit(inside[at + 3])));
      at += 3;
      continue;
    }
    error = "unknown escape in " + std::string(field) + ": use \\\", \\\\ or \\xHH";
    return false;
  }
  if (!flush()) return false;
  // The limits apply to the converted bytes, whose number can differ from that of the characters
  // typed.
  if (bytes.empty()) {
    error = "an empty text";
    return false;
  } else if (bytes.size() > max_fragment_bytes) {
    error = "longer than " + std::to_string(max_fragment_bytes) + " bytes";
    return false;
  }
  return true;
}

enum class Field : uint8_t { pattern, write };

// `field` must not be empty, since front() is read at once; split_fields never yields an empty
// field. `out` should come in empty, because quoted text is appended to its bytes.
bool read_bytes_field(std::string_view field, Field kind, const UserLocale& locale,
                      const Encoding& encoding, MaskedBytes& out, std::string& error) {
  const std::string_view label = kind == Field::pattern ? "PATTERN " : "WRITE ";
  if (field.front() == '"') {
    if (!quoted_bytes(field, locale, encoding, out.bytes, error)) {
      error = std::string(label) + error;
      return false;
    }
    // Quoted text has no wildcards, so every byte gets a full mask.
    out.mask.assign(out.bytes.size(), 0xFF);
    return true;
  }
  const bool read = kind == Field::pattern ? parse_hex_pattern(field, out, error)
                                           : parse_write(field, out, error);
  if (!read) error = std::string(label) + without_option(error);
  return read;
}

// One line's rule. False with the complaint.
bool parse_line(std::string_view line, const UserLocale& locale, const Encoding& encoding,
                RuleLine& rule, std::string& error) {
  std::vector<std::string_view> fields;
  if (!split_fields(line, fields, error)) return false;
  if (fields.size() < 3) {
    error = "a rule is PATTERN OFFSET WRITE [expect=HEX] [max=N]";
    return false;
  }
  if (!read_bytes_field(fields[0], Field::pattern, locale, encoding, rule.pattern, error)) {
    return false;
  }
  if (!parse_offset(fields[1], rule.offset, error)) {
    error = "OFFSET " + without_option(error);
    return false;
  }
  // WRITE has to be read before the options, because the expect= check below compares its length
  // with that of the guard.
  if (!read_bytes_field(fields[2], Field::write, locale, encoding, rule.write, error)) return false;
  bool expect = false;
  bool max = false;
  for (size_t at = 3; at < fields.size(); ++at) {
    const std::string_view field = fields[at];
    // The flag makes a second expect= fall through to the "unexpected" complaint instead of
    // replacing the first; max= works the same way.
    if (field.rfind("expect=", 0) == 0 && !expect) {
      expect = true;
      if (!parse_expect(field.substr(7), rule.expect, error)) {
        error = "expect= " + without_option(error);
        return false;
      }
      // An empty result means the lengths fit, and it also leaves `error` empty for the fields
      // that follow.
      error = expect_fits_write(rule.expect.bytes.size(), rule.write.bytes.size());
      if (!error.empty()) {
        error = "expect= " + without_option(error);
        return false;
      }
    } else if (field.rfind("max=", 0) == 0 && !max) {
      max = true;
      if (!parse_max_count(field.substr(4), rule.max, error)) {
        error = "max= " + without_option(error);
        return false;
      }
    } else {
      error = "unexpected '" + std::string(field) + "': only expect=HEX and max=N, once each";
      return false;
    }
  }
  return true;
}

}  // namespace

bool parse_rules(std::string_view text, std::string_view name, const UserLocale& locale,
                 const Encoding& encoding, std::vector<RuleLine>& rules, std::string& error) {
  rules.clear();
  size_t number = 0;
  size_t start = 0;
  std::string_view line;
  while (next_text_line(text, start, line)) {
    // Counted before blank and comment lines are skipped, so the number in a complaint matches the
    // line in the file.
    ++number;
    size_t first = 0;
    while (first < line.size() && blank(line[first]))
      ++first;
    // Only a # that leads the line starts a comment; after a complete rule it is a field of its
    // own and is refused as unexpected.
    if (first == line.size() || line[first] == '#') continue;
    const auto where = [&] { return std::string(name) + ":" + std::to_string(number) + ": "; };
    // Tested only when another rule line turns up, so a file with exactly max_rules rules may
    // still end in blank lines or comments.
    if (rules.size() == max_rules) {
      error = where() + "more than " + std::to_string(max_rules) + " rules";
      return false;
    }
    RuleLine rule;
    rule.line = number;
    if (!parse_line(line, locale, encoding, rule, error)) {
      error = where() + error;
      return false;
    }
    rules.push_back(std::move(rule));
  }
  if (rules.empty()) {
    error = std::string(name) + ": no rule in the file";
    return false;
  }
  return true;
}

bool read_rules_file(const char* path, const UserLocale& locale, const Encoding& encoding,
                     std::vector<RuleLine>& rules, std::string& error) {
  const int fd = open_existing(path, true);
  if (fd < 0) {
    error = std::string(path) + ": " + std::strerror(errno);
    return false;
  }
  std::string text;
  const bool read = read_to_end(fd, text, max_rules_file);
  // Saved before close, which may overwrite errno.
  const int read_error = errno;
  // Opened for reading only: a failed close loses nothing.
  static_cast<void>(close(fd));
  if (!read && read_error == EFBIG) {
    // The shift by 20 turns bytes into MiB: 64 * 1024 * 1024 gives 64.
    error = std::string(path) + ": larger than " + std::to_string(max_rules_file >> 20) + " MiB";
    return false;
  }
  if (!read) {
    error = std::string(path) + ": " + std::strerror(read_error);
    return false;
  }
  // Complaints from here already begin with the path, so they are passed on as they are.
  return parse_rules(text, path, locale, encoding, rules, error);
}
