/*
 * Sorts command-line arguments into options and operands by a table, and writes the messages that
 * go with them. parse_args walks the arguments once, resolves names through find_entry and leaves
 * the first error in its result, which print_args_error later puts into words. The result holds
 * views into the argument strings, so these must outlive it. Messages are built whole and then
 * handed to write_all in a single call.
 */
#include "cli/options.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string>

#include "fileio/fileio.h"

#ifndef TOOLS_VERSION
#error "TOOLS_VERSION comes from the build"
#endif

namespace {

constexpr std::string_view dashes = "--";

bool begins_as_option(std::string_view arg) {
  return arg.size() >= dashes.size() && arg.substr(0, dashes.size()) == dashes;
}

// The table entry that `name` names: an exact name, or else the one entry it
// is a prefix of. Sets `error` to unknown_option or ambiguous when there is
// no such entry.
size_t find_entry(std::string_view name, std::span<const OptionEntry> table, ArgsError& error) {
  // The table's size stands for "no entry", and `error` is written only on failure, so the caller
  // must pass it in as none.
  size_t found = table.size();
  size_t prefixed = 0;
  for (size_t index = 0; index < table.size(); ++index) {
    const std::string_view candidate = table[index].name;
    // Returns even after prefix matches were counted, so with "write" and "write-text" in a table,
    // "write" is never ambiguous, whatever their order.
    if (candidate == name) return index;
    // An empty name, as in "--=x", would be a prefix of every entry; it is kept out and ends as
    // unknown_option.
    if (!name.empty() && candidate.substr(0, name.size()) == name) {
      found = index;
      ++prefixed;
    }
  }
  if (prefixed == 1) return found;
  error = prefixed == 0 ? ArgsError::unknown_option : ArgsError::ambiguous;
  return table.size();
}

void write_text(int fd, std::string_view text) {
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  // Nowhere is left to report a failed message.
  static_cast<void>(write_all(fd, bytes));
}

std::string message_text(std::string_view program, std::initializer_list<std::string_view> parts) {
  std::string text(program);
  text += ": ";
  for (const std::string_view part : parts)
    text += part;
  text += '\n';
  return text;
}

// The name of an option as the user wrote it, without "=value".
std::string_view option_name(std::string_view arg) {
  return arg.substr(0, arg.find('='));
}

}  // namespace

ParsedArgs parse_args(std::span<char* const> args, std::span<const OptionEntry> table) {
  ParsedArgs parsed;
  for (size_t index = 0; index < args.size(); ++index) {
    const std::string_view arg = args[index];
    // Has to come before the option test, which "--" itself would pass. What follows it is an
    // operand, even "--x".
    if (arg == dashes) {
      for (++index; index < args.size(); ++index)
        parsed.operands.emplace_back(args[index]);
      break;
    }
    if (!begins_as_option(arg)) {
      parsed.operands.push_back(arg);
      continue;
    }
    const std::string_view body = arg.substr(dashes.size());
    const size_t equals = body.find('=');
    // Without '=' the length is npos, which takes the whole body. Only the first '=' splits, so
    // "--name=a=b" has the value "a=b".
    const std::string_view name = body.substr(0, equals);
    const size_t entry = find_entry(name, table, parsed.error);
    if (parsed.error != ArgsError::none) {
      parsed.bad = arg;
      break;
    }
    OptionHit hit{entry, {}};
    // "--name=" counts as a value that was given and is empty, so it satisfies an option that
    // requires one.
    if (equals != std::string_view::npos) {
      if (table[entry].value == OptionValue::none) {
        parsed.error = ArgsError::unwanted_value;
        parsed.bad = arg;
        break;
      }
      hit.value = body.substr(equals + 1);
    } else if (table[entry].value == OptionValue::required) {
      if (index + 1 == args.size() || begins_as_option(args[index + 1])) {
        parsed.error = ArgsError::missing_value;
        parsed.bad = arg;
        break;
      }
      // Steps over the value as well, or the loop would take it for an operand next.
      hit.value = args[++index];
    }
    parsed.options.push_back(hit);
  }
  return parsed;
}

bool has_option(const ParsedArgs& parsed, size_t entry) {
  return last_option(parsed, entry) != nullptr;
}

const OptionHit* last_option(const ParsedArgs& parsed, size_t entry) {
  // The pointer returned goes into parsed.options and is good only while that vector lives
  // unchanged.
  const OptionHit* last = nullptr;
  for (const OptionHit& hit : parsed.options) {
    if (hit.entry == entry) last = &hit;
  }
  return last;
}

void print_args_error(std::string_view program, const ParsedArgs& parsed,
                      std::span<const OptionEntry> table) {
  const std::string_view name = option_name(parsed.bad);
  std::string text;
  switch (parsed.error) {
    case ArgsError::none:
      return;
    case ArgsError::unknown_option:
      text = message_text(program, {"unrecognized option '", parsed.bad, "'"});
      break;
    case ArgsError::ambiguous: {
      text = message_text(program, {"option '", name, "' is ambiguous; possibilities:"});
      // Takes off the line break message_text added, so that the possibilities follow on the same
      // line; it is put back after the loop.
      text.pop_back();
      // An argument at fault begins with "--" and '=' can only come after that, so `name` is long
      // enough for this substr.
      const std::string_view typed = name.substr(dashes.size());
      for (const OptionEntry& entry : table) {
        if (entry.name.substr(0, typed.size()) != typed) continue;
        text += " '--";
        text += entry.name;
        text += '\'';
      }
      text += '\n';
      break;
    }
    case ArgsError::missing_value:
      text = message_text(program, {"option '", name, "' requires an argument"});
      break;
    case ArgsError::unwanted_value:
      text = message_text(program, {"option '", name, "' doesn't allow an argument"});
      break;
  }
  text += "Try '";
  text += program;
  text += " --help' for more information.\n";
  write_text(2, text);
}

void print_message(std::string_view program, std::initializer_list<std::string_view> parts) {
  write_text(2, message_text(program, parts));
}

void print_usage_error(std::string_view program, std::initializer_list<std::string_view> parts) {
  std::string text = message_text(program, parts);
  text += "Try '";
  text += program;
  text += " --help' for more information.\n";
  write_text(2, text);
}

bool print_out(std::string_view text) {
  return write_all(1, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

// The errno value comes in as an argument, so calls made since the failed write cannot change the
// reason shown.
void print_write_error(std::string_view program, int error) {
  print_message(program, {"write error: ", std::strerror(error)});
}

void print_out_of_memory(std::string_view program) noexcept {
  constexpr std::string_view what = ": out of memory\n";
  // A longer name is cut to this length, which keeps the copy within the fixed stack buffer.
  constexpr size_t longest_name = 32;
  std::array<char, longest_name + what.size()> text{};
  const size_t name = std::min(program.size(), longest_name);
  std::copy_n(program.data(), name, text.data());
  std::copy(what.begin(), what.end(), text.data() + name);
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()),
                                       name + what.size());
  // Nowhere is left to report a failed message.
  static_cast<void>(write_all(2, bytes));
}

bool print_version(std::string_view program, std::string_view extra) {
  std::string text(program);
  text += ' ';
  text += tools_version();
  text += '\n';
  text += extra;
  text +=
      "Copyright (C) 2026 the cp866tools authors.\n"
      "There is NO WARRANTY, to the extent permitted by law.\n";
  return print_out(text);
}

std::string_view tools_version() {
  return TOOLS_VERSION;
}
