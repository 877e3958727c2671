// latcyr [OPTION]... IN OUT: appends IN to OUT, replacing the 25 Latin
// letters that have a Cyrillic look-alike in code page 866, and reports in
// one line on standard output.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <string_view>

#include "cli/options.h"
#include "cli/vector_path.h"
#include "cli/write_lock.h"
#include "fileio/fileio.h"
#include "latcyr/lookalike.h"

namespace {

static_assert(sizeof(off_t) == 8, "files past 2 GiB need 64-bit offsets");

// How a run ends; each outcome has one message and one status.
enum class Outcome : uint8_t {
  copied,
  wrong_arguments,
  cannot_open_output,
  output_refused,
  cannot_open_input,
  same_file,
  read_failed,
  write_failed,
};

struct Report {
  std::string_view message;
  uint8_t status;
};

// Every failure to do the work ends with this status, including a start
// without /dev/null to stand in for a closed standard descriptor.
constexpr uint8_t failure_status = 255;
// The number of operands refused, as it always has been: nothing touched.
constexpr uint8_t usage_status = 254;
// A bad option, refused before any file is opened, with the status that the
// patchers and the search tools give a usage error; also a failed write of
// the help or the version.
constexpr uint8_t option_error_status = 2;

constexpr std::string_view program_name = "latcyr";

enum class Option : uint8_t { help, version };

constexpr std::array<OptionEntry, 2> option_table = {{
    {"help", OptionValue::none},
    {"version", OptionValue::none},
}};
static_assert(option_table[static_cast<size_t>(Option::help)].name == "help");
static_assert(option_table[static_cast<size_t>(Option::version)].name == "version");

constexpr std::string_view help_text =
    "Usage: latcyr [OPTION]... IN OUT\n"
    "Append IN to the end of OUT, replacing 25 Latin letters by the code page 866\n"
    "Cyrillic letters that look like them; every other byte is copied unchanged.\n"
    "OUT is created if it is missing, and otherwise appended to: what it held is\n"
    "never overwritten, but a copy that fails half-way truncates OUT back to its\n"
    "size before the run.  The outcome is reported in one line on standard output.\n"
    "\n"
    "      --help     display this help and exit\n"
    "      --version  output version information (and the vector path) and exit\n"
    "\n"
    "An argument that begins with \"--\" is an option wherever it stands; put \"--\"\n"
    "before a file name that begins so.  LATCYR_PATH=scalar|sse2|avx2 chooses the\n"
    "vector path; every path gives the same bytes.\n"
    "\n"
    "Exit status:\n"
    " 0    if OK,\n"
    " 2    if an option is wrong, or this help or the version cannot be written,\n"
    " 254  if there are not exactly two operands,\n"
    " 255  if a file cannot be opened, OUT is in use by another process, IN and\n"
    "        OUT are the same file, or reading or writing failed.\n";

constexpr std::array<Report, 8> reports = {{
    {"O.K.\n", 0},
    {"ERROR! We need 2 parameters!\n", usage_status},
    {"Can't open file to write.\n", failure_status},
    {"", failure_status},  // its message goes to standard error
    {"Can't open file to read.\n", failure_status},
    {"Input and output are the same file.\n", failure_status},
    {"Can't read file.\n", failure_status},
    {"Can't write file.\n", failure_status},
}};
static_assert(reports.size() == static_cast<size_t>(Outcome::write_failed) + 1);

// 1 MiB blocks: with the mapping done by vector instructions, the system
// calls are most of the cost, and fewer, larger reads and writes make the
// copy as fast as a plain one; memory stays at about 2 MiB.
constexpr size_t block_size = 1024 * 1024;

// The output as it was when opened: a regular file can be cut back to
// `size` if the copy fails half-way; anything else (a pipe, a device) cannot.
struct OutputStart {
  off_t size;
  bool regular;
};

// The open output, where it started and how many bytes this run has added.
struct Output {
  int fd;
  OutputStart start;
  uint64_t appended;
};

// Opens the output for appending, creating it with mode 0666 less the umask;
// an existing file is never truncated. Returns -1 on failure.
int open_output(const char* name) {
  return open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

// Takes the one-writer lock on a regular output open as `fd`; a pipe, a
// terminal or a device is a stream that any number of writers may share. A
// file system without locks lets the copy go on. False after printing why
// the output is refused.
bool lock_output(const char* name, int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    print_message(program_name, {name, ": ", std::strerror(errno)});
    return false;
  }
  return !S_ISREG(info.st_mode) || take_write_lock(program_name, name, fd);
}

// Opens the input for reading. Returns -1 on failure.
int open_input(const char* name) {
  return open(name, O_RDONLY | O_CLOEXEC);
}

// Puts the output, open as `fd`, back to the size it had before the run, so
// that a failed copy leaves nothing half-done behind. Only a regular file is
// cut, and only while its size is exactly its starting size plus what this
// run appended: any other size means that another process has written to it
// meanwhile (a shared log), and cutting would delete that process's data, so
// the file is left as it is. Anything but a regular file counts as done.
// Returns false when the size cannot be learnt or the cut fails.
[[nodiscard]] bool cut_back(int fd, const Output& output) {
  if (!output.start.regular) return true;
  struct stat info {};
  if (fstat(fd, &info) != 0) return false;
  const uint64_t untouched_size = static_cast<uint64_t>(output.start.size) + output.appended;
  if (static_cast<uint64_t>(info.st_size) != untouched_size) return true;
  return ftruncate(fd, output.start.size) == 0;
}

// Copies the input to the output block by block through lookalike_table,
// mapped by `path`, counting in output.appended every byte that reached the
// output. Stops at the end of the input or at the first failure; cuts
// nothing back.
Outcome copy_converted(int input, Output& output, LookalikePath path) {
  alignas(64) static std::array<uint8_t, block_size> block;
  for (;;) {
    const ssize_t got = read_some(input, block);
    if (got < 0) return Outcome::read_failed;
    if (got == 0) return Outcome::copied;
    const std::span<uint8_t> filled(block.data(), static_cast<size_t>(got));
    lookalike_convert(path, filled);
    const size_t put = write_counted(output.fd, filled);
    output.appended += put;
    if (put != filled.size()) return Outcome::write_failed;
  }
}

// Closes the output; a failed close (a delayed write that could not be
// done) is a failed write. A spare descriptor stays open over the close so
// that the output can still be cut back when the close fails.
bool close_output(const Output& output) {
  const int spare = dup(output.fd);
  const bool closed = close(output.fd) == 0;
  if (spare < 0) return closed;
  const bool restored = closed || cut_back(spare, output);
  // Failing or not, the close above is the one that wrote the output out;
  // the spare adds nothing to it.
  (void)close(spare);
  return closed && restored;
}

// Looks at both open files before anything is written: refuses the same
// file as input and output (by name, hard link or symbolic link alike, since
// the device and inode are compared) and records where the output starts.
Outcome check_files(int input, int output, OutputStart& start) {
  struct stat in_info {};
  struct stat out_info {};
  if (fstat(input, &in_info) != 0) return Outcome::read_failed;
  if (fstat(output, &out_info) != 0) return Outcome::write_failed;
  if (same_file(in_info, out_info)) return Outcome::same_file;
  start = OutputStart{out_info.st_size, S_ISREG(out_info.st_mode)};
  return Outcome::copied;
}

// Converts the open input onto the end of the open output and closes both.
// After a failed copy the output is cut back to its size before the run
// (see cut_back for when it is left as it is).
Outcome convert_files(int input, int output_fd, LookalikePath path) {
  Output output{output_fd, OutputStart{0, false}, 0};
  Outcome outcome = check_files(input, output_fd, output.start);
  if (outcome == Outcome::copied) {
    outcome = copy_converted(input, output, path);
    // An output that could not be put back holds part of this run: that is
    // the failure to report.
    if (outcome != Outcome::copied && !cut_back(output.fd, output)) outcome = Outcome::write_failed;
  }
  // Reading is over, whatever its end: a failed close of a file opened only
  // for reading loses nothing.
  (void)close(input);
  if (outcome != Outcome::copied) {
    // Whatever of this run is left in it is already reported as a failure;
    // a failed close adds nothing to tell.
    (void)close(output.fd);
    return outcome;
  }
  return close_output(output) ? Outcome::copied : Outcome::write_failed;
}

// Runs the whole conversion for the operands IN and OUT, mapping by `path`.
// Each operand is a whole argument, so its data() is NUL-terminated.
Outcome run(std::span<const std::string_view> operands, LookalikePath path) {
  if (operands.size() != 2) return Outcome::wrong_arguments;
  const int output = open_output(operands[1].data());
  if (output < 0) return Outcome::cannot_open_output;
  if (!lock_output(operands[1].data(), output)) {
    // Nothing has been written to the output: a failed close loses nothing.
    (void)close(output);
    return Outcome::output_refused;
  }
  const int input = open_input(operands[0].data());
  if (input < 0) {
    // Nothing has been written to the output: a failed close loses nothing.
    (void)close(output);
    return Outcome::cannot_open_input;
  }
  return convert_files(input, output, path);
}

// Prints the outcome's message on standard output and gives its status. A
// message that cannot be written is reported on standard error; the status
// stays the one of the outcome.
int report(Outcome outcome) {
  const Report& r = reports[static_cast<size_t>(outcome)];
  if (!print_out(r.message)) print_write_error(program_name, errno);
  return r.status;
}

constexpr std::string_view path_variable = "LATCYR_PATH";

// The paths this processor runs, best first.
std::vector<std::string_view> runnable_paths() {
  std::vector<std::string_view> names;
  for (const LookalikePath path :
       {LookalikePath::avx2, LookalikePath::sse2, LookalikePath::scalar}) {
    if (lookalike_path_supported(path)) names.push_back(lookalike_path_name(path));
  }
  return names;
}

// Prints the help or the version; a failed write is reported, status 2.
int print_info(bool help) {
  const LookalikePath path = lookalike_choose_path(std::getenv("LATCYR_PATH"));
  const std::string line = vector_path_line(path_variable, lookalike_path_name(path));
  if (help ? print_out(help_text) : print_version(program_name, line)) return 0;
  print_write_error(program_name, errno);
  return option_error_status;
}

// The whole run of main.
int run_program(int argc, char** argv) {
  // With a standard descriptor closed, the first file opened would take its
  // number and receive the messages meant for it.
  if (!keep_standard_descriptors()) return failure_status;
  const std::span<char* const> args(argv + 1, static_cast<size_t>(argc > 0 ? argc - 1 : 0));
  const ParsedArgs parsed = parse_args(args, option_table);
  // --help and --version end the parse where they stand, as in the patchers:
  // whatever follows, even a bad option, is ignored.
  for (const OptionHit& hit : parsed.options) {
    if (hit.entry == static_cast<size_t>(Option::help)) return print_info(true);
    if (hit.entry == static_cast<size_t>(Option::version)) return print_info(false);
  }
  if (parsed.error != ArgsError::none) {
    print_args_error(program_name, parsed, option_table);
    return option_error_status;
  }
  // The fastest mapping this CPU runs, unless LATCYR_PATH names another
  // (tests and benchmarks compare the paths).
  const char* const wanted = std::getenv("LATCYR_PATH");
  const std::string warning = vector_path_warning(path_variable, wanted, runnable_paths(), "sse");
  if (!warning.empty()) print_message(program_name, {warning});
  const LookalikePath path = lookalike_choose_path(wanted);
  return report(run(parsed.operands, path));
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run_program(argc, argv);
  } catch (const std::bad_alloc&) {
    print_out_of_memory(program_name);
    return failure_status;
  }
}
