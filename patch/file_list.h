// The files one option-mode run patches: its FILE operands, or the names
// that --files0-from reads, NUL-separated, as find -print0 writes them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The names of --files0-from=`from` ("-" for standard input) read.
struct FileList {
  std::vector<std::string> names;  // in their order, the empty ones left out
  size_t empty_names = 0;          // names of no byte: each one complained of
};

// Reads the NUL-separated names of `from` into `list`; a last name needs no
// NUL after it. Each empty name is complained of as "PROGRAM: FROM:N:
// invalid zero-length file name" (N counting names from 1) and counted.
// False after printing "PROGRAM: cannot read FROM: why" when the file
// cannot be opened or read.
bool read_files0(std::string_view program, const char* from, FileList& list);

// Splits `text` at its NUL bytes into `list` (see read_files0), with
// `from` naming it in the complaints.
void split_names(std::string_view program, std::string_view from, std::string_view text,
                 FileList& list);
