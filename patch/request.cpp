/*
 * Decides which command-line options may stand together and turns them into the rules and range of
 * a request. asks_option_mode gives the mode, option_conflict uses that answer to refuse bad
 * combinations, and read_request then parses the values. The order matters: the parsing helpers
 * pick a source by elimination and count on the conflict check having left exactly one. A helper
 * that fails leaves its complaint in a shared string, which read_request prints once.
 */
#include "patch/request.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "cli/encoding.h"
#include "cli/values.h"
#include "fileio/fileio.h"
#include "patch/option_table.h"
#include "patch/rules_file.h"

namespace {

// Whether one of the options that give the fragment was given.
bool has_fragment(const ParsedArgs& parsed) {
  return given(parsed, Option::fragment) || given(parsed, Option::hex) ||
         given(parsed, Option::fragment_file);
}

// Whether one of the options that give the bytes written was given.
bool has_write(const ParsedArgs& parsed) {
  // --expect is not counted here: it restricts a write but supplies no bytes.
  return given(parsed, Option::code) || given(parsed, Option::write) ||
         given(parsed, Option::write_text);
}

// The options a rules file stands in for.
constexpr std::array<Option, 9> rule_options = {
    Option::fragment, Option::hex,        Option::fragment_file, Option::offset,    Option::code,
    Option::write,    Option::write_text, Option::expect,        Option::max_count,
};

// --encoding, when given. False with the complaint in `error`.
bool read_encoding(const ParsedArgs& parsed, Encoding& encoding, std::string& error) {
  // Without the option, `encoding` keeps the value it was constructed with and the result is still
  // true.
  return !given(parsed, Option::encoding) ||
         parse_encoding(value_of(parsed, Option::encoding), encoding, error);
}

// The text of `option` as the bytes of --encoding, after the warning for
// UTF-8 typed in an ASCII locale. False with the complaint in `error`.
bool read_text(const PatcherKind& kind, const ParsedArgs& parsed, Option option,
               std::vector<uint8_t>& bytes, std::string& error) {
  Encoding encoding;
  if (!read_encoding(parsed, encoding, error)) return false;
  const UserLocale locale = user_locale();
  // The name comes from the option table, so messages say --fragment or --write-text, whichever is
  // being read.
  const std::string name = "--" + std::string(option_table[index_of(option)].name);
  const std::string_view text = value_of(parsed, option);
  // The warning does not stop the run; the text is still converted below.
  if (const std::string warning = ascii_locale_warning(name, text, locale); !warning.empty()) {
    print_message(kind.name, {warning});
  }
  return encode_text(name, text, locale, encoding, bytes, error);
}

// Reads the bytes of the file `path` as they are into `fragment`: 1 to
// max_fragment_bytes of them. False with the complaint in `error`.
bool read_fragment_file(std::string_view path, std::vector<uint8_t>& fragment, std::string& error) {
  const std::string option = "--fragment-file: ";
  if (path == "-") {
    error = option + "standard input cannot be the fragment; name a file";
    return false;
  }
  // `path.data()` is used as a C string, so the view must end at a terminating NUL.
  const int fd = open_existing(path.data(), true);
  if (fd < 0) {
    error = option + std::string(path) + ": " + std::strerror(errno);
    return false;
  }
  // One byte more than the longest fragment tells a file that is too long.
  fragment.resize(max_fragment_bytes + 1);
  size_t length = 0;
  ssize_t got = 1;
  // A read may return less than asked, so the loop goes on until end of file, an error or a full
  // buffer. A file of exactly max_fragment_bytes leaves one byte free and ends on a read of 0; a
  // longer one fills the buffer and fails the length test below.
  while (length < fragment.size() && (got = read_some(fd, std::span(fragment).subspan(length))) > 0)
    length += static_cast<size_t>(got);
  // Saved before close, which may change errno.
  const int read_error = errno;
  // Opened for reading only: a failed close loses nothing.
  static_cast<void>(close(fd));
  fragment.resize(length);
  // The read error is tested first, so a file that failed halfway is not taken for a shorter
  // fragment or an empty one.
  if (got < 0) {
    error = option + std::string(path) + ": " + std::strerror(read_error);
  } else if (length == 0) {
    error = option + std::string(path) + ": the fragment is empty";
  } else if (length > max_fragment_bytes) {
    error = option + std::string(path) + ": longer than " + std::to_string(max_fragment_bytes) +
            " bytes";
  }
  // Success is judged by the string alone, so `error` must be empty on entry; read_request starts
  // with an empty one and reads the fragment first.
  return error.empty();
}

// Gives plain bytes the form of a masked pattern with every bit fixed: two bytes get the mask FF
// FF. The mask is sized before the move, which takes the bytes away.
MaskedBytes all_fixed(std::vector<uint8_t> bytes) {
  MaskedBytes masked;
  masked.mask.assign(bytes.size(), 0xFF);
  masked.bytes = std::move(bytes);
  return masked;
}

// The fragment, from whichever option gives it. False with the complaint.
bool read_fragment(const PatcherKind& kind, const ParsedArgs& parsed, MaskedBytes& fragment,
                   std::string& error) {
  // Only --hex can hold wildcards, so it fills the mask itself; the other two sources yield plain
  // bytes.
  if (given(parsed, Option::hex)) {
    return parse_hex_pattern(value_of(parsed, Option::hex), fragment, error);
  }
  std::vector<uint8_t> bytes;
  // With --hex and --fragment-file ruled out, --fragment must have been given, which
  // asks_option_mode has required.
  const bool read = given(parsed, Option::fragment_file)
                        ? read_fragment_file(value_of(parsed, Option::fragment_file), bytes, error)
                        : read_text(kind, parsed, Option::fragment, bytes, error);
  fragment = all_fixed(std::move(bytes));
  return read;
}

// The bytes written: --code, --write or --write-text. False with the complaint.
bool read_write(const PatcherKind& kind, const ParsedArgs& parsed, MaskedBytes& write,
                std::string& error) {
  // Only --write can leave bytes as the file holds them, so it brings its own mask. --code is the
  // last case and gives a write of one byte.
  if (given(parsed, Option::write))
    return parse_write(value_of(parsed, Option::write), write, error);
  std::vector<uint8_t> bytes;
  if (given(parsed, Option::write_text)) {
    if (!read_text(kind, parsed, Option::write_text, bytes, error)) return false;
  } else {
    uint8_t code = 0;
    if (!parse_code(value_of(parsed, Option::code), code, error)) return false;
    bytes.push_back(code);
  }
  write = all_fixed(std::move(bytes));
  return true;
}

// The one rule of the options. False with the complaint.
bool read_rule(const PatcherKind& kind, const ParsedArgs& parsed, RuleLine& rule,
               std::string& error) {
  // Evaluated left to right, so the first bad value is the one reported and the later ones are not
  // parsed.
  if (!read_fragment(kind, parsed, rule.pattern, error) ||
      !parse_offset(value_of(parsed, Option::offset), rule.offset, error) ||
      !read_write(kind, parsed, rule.write, error)) {
    return false;
  }
  // Read after the write because the two lengths are compared: three expected bytes over a write
  // of two are refused.
  if (given(parsed, Option::expect)) {
    if (!parse_expect(value_of(parsed, Option::expect), rule.expect, error)) return false;
    error = expect_fits_write(rule.expect.bytes.size(), rule.write.bytes.size());
    if (!error.empty()) return false;
  }
  // Without --max-count, `rule.max` keeps its default.
  return !given(parsed, Option::max_count) ||
         parse_max_count(value_of(parsed, Option::max_count), rule.max, error);
}

// The rules of --rules. False with the complaint.
bool read_rules(const ParsedArgs& parsed, std::vector<RuleLine>& rules, std::string& error) {
  // One encoding and one locale serve the whole rules file.
  Encoding encoding;
  if (!read_encoding(parsed, encoding, error)) return false;
  return read_rules_file(value_of(parsed, Option::rules).data(), user_locale(), encoding, rules,
                         error);
}

}  // namespace

// --rules or --apply is enough alone; otherwise a fragment, --offset and a write are all needed.
// --hex with --offset but no write gives false, and option_conflict then reports the incomplete
// set.
bool asks_option_mode(const ParsedArgs& parsed) {
  return given(parsed, Option::rules) || given(parsed, Option::apply) ||
         (has_fragment(parsed) && given(parsed, Option::offset) && has_write(parsed));
}

// Returns the first complaint that applies, or an empty view when the options agree. `option_mode`
// must be the result of asks_option_mode for the same arguments.
std::string_view option_conflict(const ParsedArgs& parsed, bool option_mode) {
  if (given(parsed, Option::undo)) {
    // Walks the whole table, so a newly added option is refused with --undo until it is listed as
    // an exception here. The cast needs the Option values to follow the order of the table.
    for (size_t index = 0; index < option_table.size(); ++index) {
      const auto other = static_cast<Option>(index);
      if (other == Option::undo || other == Option::force || other == Option::filler ||
          other == Option::help || other == Option::version) {
        continue;
      }
      if (given(parsed, other)) return "--undo restores and takes no option that patches";
    }
    return {};
  }
  if (given(parsed, Option::force)) return "--force goes only with --undo";
  if (given(parsed, Option::fragment) && given(parsed, Option::hex)) {
    return "--fragment and --hex cannot be used together";
  }
  if (given(parsed, Option::fragment_file) &&
      (given(parsed, Option::fragment) || given(parsed, Option::hex))) {
    return "--fragment-file cannot be used with --fragment or --hex";
  }
  // This branch returns on its own, so the later checks do not run for --apply. --list, --filler,
  // --files0-from and one of --dry-run or --undo-log remain allowed.
  if (given(parsed, Option::apply)) {
    for (const Option other : rule_options) {
      if (given(parsed, other)) return "--apply takes its changes from PATCH alone";
    }
    for (const Option other : {Option::rules, Option::range, Option::encoding}) {
      if (given(parsed, other)) return "--apply takes its changes from PATCH alone";
    }
    if (given(parsed, Option::dry_run) && given(parsed, Option::undo_log)) {
      return "--undo-log cannot be used with --dry-run: nothing would be changed";
    }
    return {};
  }
  // --range and --encoding are not among the refused options: the range limits all the rules, and
  // the encoding converts their text.
  if (given(parsed, Option::rules)) {
    for (const Option other : rule_options) {
      if (given(parsed, other)) return "--rules gives the patterns, offsets and bytes written";
    }
  }
  // --fragment-file does not satisfy this, since its bytes are taken as they are.
  if (given(parsed, Option::encoding) && !given(parsed, Option::fragment) &&
      !given(parsed, Option::write_text) && !given(parsed, Option::rules)) {
    return "--encoding needs --fragment, --write-text or --rules, whose text it converts";
  }
  const std::string_view writes =
      write_conflict({given(parsed, Option::code), given(parsed, Option::write),
                      given(parsed, Option::write_text), given(parsed, Option::expect)});
  if (!writes.empty()) return writes;
  // Any patching option shows that the form was not wanted, so an incomplete set, such as --offset
  // alone, is an error instead of opening the form.
  bool any_request = has_fragment(parsed) || has_write(parsed);
  for (const Option other : {Option::offset, Option::expect, Option::max_count, Option::range}) {
    any_request = any_request || given(parsed, other);
  }
  if (any_request && !option_mode) {
    return "--fragment or --hex, --offset and --code must all be given";
  }
  if ((given(parsed, Option::filler) || given(parsed, Option::files0_from)) && !option_mode) {
    return "--filler and --files0-from need --fragment or --hex, --offset and --code, or "
           "--rules or --apply (the form patches one FILE)";
  }
  if (given(parsed, Option::list) && !option_mode) {
    return "--list needs --fragment or --hex, --offset and --code (the form has the screen)";
  }
  // Repeated from the --apply branch, which has already returned; here it covers the form's mode
  // too.
  if (given(parsed, Option::dry_run) && given(parsed, Option::undo_log)) {
    return "--undo-log cannot be used with --dry-run: nothing would be changed";
  }
  return {};
}

// Fills only the rules and the range; the caller sets the other fields. On false the complaint has
// been printed, so the caller has only to return its status.
bool read_request(const PatcherKind& kind, const ParsedArgs& parsed, OptionRequest& request) {
  std::string error;
  bool read = true;
  if (given(parsed, Option::rules)) {
    read = read_rules(parsed, request.rules, error);
  } else {
    // The options describe exactly one rule, stored like a rules file with a single line.
    request.rules.resize(1);
    read = read_rule(kind, parsed, request.rules[0], error);
  }
  // Skipped after a failure, so `error` still holds the first complaint.
  if (read && given(parsed, Option::range)) {
    read = parse_range(value_of(parsed, Option::range), request.range, error);
  }
  if (!read) print_message(kind.name, {error});
  return read;
}
