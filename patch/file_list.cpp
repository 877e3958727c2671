/*
 * Loads a whole NUL-separated list into memory before cutting it into names, so a failed read adds
 * nothing to the caller's list.
 */
#include "patch/file_list.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "cli/options.h"
#include "fileio/fileio.h"

namespace {

// The longest list of names read into memory.
constexpr size_t max_list_bytes = 256 * 1024 * 1024;

}  // namespace

void split_names(std::string_view program, std::string_view from, std::string_view text,
                 FileList& list) {
  size_t number = 0;
  while (!text.empty()) {
    // Without a further NUL, find gives npos, which min turns into the length left: an
    // unterminated last name is taken whole.
    const size_t end = std::min(text.find('\0'), text.size());
    // Empty names count too: in "a\0\0b" the complaint says 2, and b is name 3.
    ++number;
    if (end == 0) {
      ++list.empty_names;
      const std::string count = std::to_string(number);
      print_message(program, {from, ":", count, ": invalid zero-length file name"});
    } else {
      list.names.emplace_back(text.substr(0, end));
    }
    text.remove_prefix(std::min(end + 1, text.size()));
  }
}

bool read_files0(std::string_view program, const char* from, FileList& list) {
  const bool standard_input = std::string_view(from) == "-";
  const int fd = standard_input ? 0 : open_existing(from, true);
  std::string text;
  bool read = fd >= 0 && read_to_end(fd, text, max_list_bytes);
  // Saved before close, which may overwrite the errno of the failed open or read.
  const int error = errno;
  // Opened for reading only: a failed close loses nothing.
  if (fd > 0 && !standard_input) static_cast<void>(close(fd));
  if (!read) {
    print_message(program, {"cannot read ", from, ": ", std::strerror(error)});
    return false;
  }
  split_names(program, from, text, list);
  return true;
}
