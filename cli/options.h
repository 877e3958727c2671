// The long-option loop that the three programs share. Long options only
// (--name, --name=value, --name value), so that operands such as a file
// named "-x" or a filler "-1" stay operands; an argument that begins with
// "--" is an option wherever it stands, and "--" alone ends the options.
// Nothing here touches the console: messages go to standard error and the
// version to standard output as plain bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

enum class OptionValue : uint8_t { none, required };

// One entry of a program's option table: the name without its dashes.
struct OptionEntry {
  std::string_view name;
  OptionValue value = OptionValue::none;
};

// An option found on the command line: its index in the table and its value
// (empty for an option that takes none).
struct OptionHit {
  size_t entry = 0;
  std::string_view value;
};

enum class ArgsError : uint8_t {
  none,
  unknown_option,  // no option of that name (nor a unique abbreviation of one)
  ambiguous,       // an abbreviation of more than one option
  missing_value,   // an option that takes a value is the last argument, or the
                   // next argument is itself an option ("--fragment --list")
  unwanted_value,  // --name=value for an option that takes none
};

// Values and operands are whole arguments or their tails, so the data() of
// each is NUL-terminated.
struct ParsedArgs {
  std::vector<OptionHit> options;          // in command-line order
  std::vector<std::string_view> operands;  // in command-line order
  ArgsError error = ArgsError::none;
  std::string_view bad;  // with an error: the argument at fault, as given
};

// Sorts `args` (argv without the program's name) into options of `table`
// and operands. An option name may be abbreviated to any prefix that names
// one option only; an exact name always wins. A separate value is the next
// argument unless that begins with "--" (then the value is missing: a value
// that begins so is given as --name=value). Stops at the first error; the
// options before it are kept.
ParsedArgs parse_args(std::span<char* const> args, std::span<const OptionEntry> table);

// True when the table entry `entry` was given (any number of times).
bool has_option(const ParsedArgs& parsed, size_t entry);

// The last `entry` given, or nullptr when it was not given.
const OptionHit* last_option(const ParsedArgs& parsed, size_t entry);

// Writes, on standard error, the GNU-style complaint about `parsed.error`
// ("PROGRAM: unrecognized option '--x'") followed by
// "Try 'PROGRAM --help' for more information.". `table` names the
// possibilities of an ambiguous abbreviation.
void print_args_error(std::string_view program, const ParsedArgs& parsed,
                      std::span<const OptionEntry> table);

// Writes "PROGRAM: " and the parts one after the other, then a line break, on
// standard error in one write. Failure to write is not reported: there is
// nowhere to report it.
void print_message(std::string_view program, std::initializer_list<std::string_view> parts);

// print_message, then "Try 'PROGRAM --help' for more information.".
void print_usage_error(std::string_view program, std::initializer_list<std::string_view> parts);

// Writes all of `text` on standard output. False, with errno set, when the
// output failed.
[[nodiscard]] bool print_out(std::string_view text);

// Writes "PROGRAM: write error: REASON" on standard error, REASON being
// strerror(error): the one report of a failed write of standard output.
void print_write_error(std::string_view program, int error);

// Writes "PROGRAM: out of memory" on standard error without allocating, so
// that it works after an allocation has failed. `program` is at most 32 bytes.
void print_out_of_memory(std::string_view program) noexcept;

// Writes "PROGRAM VERSION", `extra` (whole lines, or empty) and the short
// copyright lines on standard output. False, with errno set, when the output
// failed.
[[nodiscard]] bool print_version(std::string_view program, std::string_view extra = {});

// The version of the tools, set once in the build.
std::string_view tools_version();
