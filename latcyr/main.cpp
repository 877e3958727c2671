// latcyr IN OUT: appends IN to OUT, replacing the 25 Latin letters that have a
// Cyrillic look-alike in code page 866, and reports in one line on standard
// output.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "fileio/fileio.h"
#include "latcyr/lookalike.h"

namespace {

static_assert(sizeof(off_t) == 8, "files past 2 GiB need 64-bit offsets");

// How a run ends; each outcome has one message and one status.
enum class Outcome : uint8_t {
  copied,
  wrong_arguments,
  cannot_open_output,
  cannot_open_input,
  same_file,
  read_failed,
  write_failed,
};

struct Report {
  std::string_view message;
  int status;  // the system keeps the low 8 bits: -2 is seen as 254, -1 as 255
};

constexpr std::array<Report, 7> reports = {{
    {"O.K.\n", 0},
    {"ERROR! We need 2 parameters!\n", -2},
    {"Can't open file to write.\n", -1},
    {"Can't open file to read.\n", -1},
    {"Input and output are the same file.\n", -1},
    {"Can't read file.\n", -1},
    {"Can't write file.\n", -1},
}};
static_assert(reports.size() == static_cast<size_t>(Outcome::write_failed) + 1);

// 64 KiB blocks: large enough that system calls cost little, small enough
// that the block stays in the CPU cache between read, mapping and write.
constexpr size_t block_size = 64 * 1024;

// The output as it was when opened: a regular file can be cut back to
// `size` if the copy fails half-way; anything else (a pipe, a device) cannot.
struct OutputStart {
  off_t size;
  bool regular;
};

// Opens the output for appending, creating it with mode 0666 less the umask;
// an existing file is never truncated. Returns -1 on failure.
int open_output(const char* name) {
  return open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

// Opens the input for reading. Returns -1 on failure.
int open_input(const char* name) {
  return open(name, O_RDONLY | O_CLOEXEC);
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Puts the output back to the size it had before the run, so that a failed
// copy leaves nothing half-done behind. Only a regular file can be cut back;
// anything else counts as done. Returns false when the cut fails.
[[nodiscard]] bool cut_back(int output, OutputStart start) {
  return !start.regular || ftruncate(output, start.size) == 0;
}

// Copies the input to the output block by block through lookalike_table.
// Stops at the end of the input or at the first failure; cuts nothing back.
Outcome copy_converted(int input, int output) {
  static std::array<uint8_t, block_size> block;
  for (;;) {
    const ssize_t got = read_some(input, block);
    if (got < 0) return Outcome::read_failed;
    if (got == 0) return Outcome::copied;
    const std::span<uint8_t> filled(block.data(), static_cast<size_t>(got));
    lookalike_convert(filled);
    if (!write_all(output, filled)) return Outcome::write_failed;
  }
}

// Closes the output; a failed close (a delayed write that could not be
// done) is a failed write. A spare descriptor stays open over the close so
// that the output can still be cut back when the close fails.
bool close_output(int output, OutputStart start) {
  const int spare = dup(output);
  const bool closed = close(output) == 0;
  if (spare < 0) return closed;
  const bool restored = closed || cut_back(spare, start);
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
// After a failed copy the output is cut back to its size before the run.
Outcome convert_files(int input, int output) {
  OutputStart start{0, false};
  Outcome outcome = check_files(input, output, start);
  if (outcome == Outcome::copied) {
    outcome = copy_converted(input, output);
    // An output that could not be put back holds part of this run: that is
    // the failure to report.
    if (outcome != Outcome::copied && !cut_back(output, start)) outcome = Outcome::write_failed;
  }
  // Reading is over, whatever its end: a failed close of a file opened only
  // for reading loses nothing.
  (void)close(input);
  if (outcome != Outcome::copied) {
    (void)close(output);  // nothing of this run is left in it to lose
    return outcome;
  }
  return close_output(output, start) ? Outcome::copied : Outcome::write_failed;
}

// Runs the whole conversion for the command line.
Outcome run(int argc, char** argv) {
  if (argc != 3) return Outcome::wrong_arguments;
  const int output = open_output(argv[2]);
  if (output < 0) return Outcome::cannot_open_output;
  const int input = open_input(argv[1]);
  if (input < 0) {
    // Nothing has been written to the output: a failed close loses nothing.
    (void)close(output);
    return Outcome::cannot_open_input;
  }
  return convert_files(input, output);
}

// Prints the outcome's message on standard output and gives its status. If
// the message cannot be written there is no one left to tell; the status
// stays the same.
int report(Outcome outcome) {
  const Report& r = reports[static_cast<size_t>(outcome)];
  const auto* text = reinterpret_cast<const uint8_t*>(r.message.data());
  (void)write_all(STDOUT_FILENO, std::span<const uint8_t>(text, r.message.size()));
  return r.status;
}

}  // namespace

int main(int argc, char** argv) {
  return report(run(argc, argv));
}
