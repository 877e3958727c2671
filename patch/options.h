// The long-option loop that the three programs share. Long options only
// (--name, --name=value, --name value), so that operands such as a file
// named "-x" or a filler "-1" stay operands; an argument that begins with
// "--" is an option wherever it stands, and "--" alone ends the options.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

enum class OptionValue : uint8_t { none, required };

// One entry of a program's option table: the name without its dashes.
struct OptionSpec {
  std::string_view name;
  OptionValue value = OptionValue::none;
};

// An option found on the command line: its index in the table and its value
// (empty for an option that takes none).
struct OptionHit {
  size_t spec = 0;
  std::string_view value;
};

enum class ArgsError : uint8_t {
  none,
  unknown_option,  // no option of that name (nor a unique abbreviation of one)
  ambiguous,       // an abbreviation of more than one option
  missing_value,   // an option that takes a value is the last argument
  unwanted_value,  // --name=value for an option that takes none
};

struct ParsedArgs {
  std::vector<OptionHit> options;          // in command-line order
  std::vector<std::string_view> operands;  // in command-line order
  ArgsError error = ArgsError::none;
  std::string_view bad;  // with an error: the argument at fault, as given
};

// Sorts `args` (argv without the program's name) into options of `table`
// and operands. An option name may be abbreviated to any prefix that names
// one option only; an exact name always wins. Stops at the first error.
ParsedArgs parse_args(std::span<char* const> args, std::span<const OptionSpec> table);

// True when the table entry `spec` was given (any number of times).
bool has_option(const ParsedArgs& parsed, size_t spec);

// The value of the last `spec` given, or nullptr-data view when absent.
const OptionHit* last_option(const ParsedArgs& parsed, size_t spec);

// Writes, on standard error, the GNU-style complaint about `parsed.error`
// ("PROGRAM: unrecognized option '--x'") followed by
// "Try 'PROGRAM --help' for more information.".
void print_args_error(std::string_view program, const ParsedArgs& parsed);

// Writes "PROGRAM VERSION" and the short GNU copyright and licence lines on
// standard output. False when the output failed.
[[nodiscard]] bool print_version(std::string_view program);

// The version of the tools, set once in the build.
std::string_view tools_version();
