// The option mode of both patchers: the request comes from the command line,
// nothing is drawn and no key is read; the count goes to standard output and
// every message to standard error.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "patch/kind.h"

// What the command line asks for.
struct OptionRequest {
  const char* file = nullptr;
  std::vector<uint8_t> fragment;  // 1 to max_fragment_bytes bytes
  uint8_t filler = 0;             // for kind.build
  int64_t offset = 0;             // not negative
  uint8_t code = 0;
  bool dry_run = false;
  bool list = false;          // print "OFFSET OLD NEW" for each replacement
  const char* log = nullptr;  // the journal to keep, or nullptr
};

// Patches request.file as asked and returns the exit status: 0 when a byte
// was replaced, 1 when none was, 2 on an error. A scan stopped by SIGINT or
// SIGTERM prints its count and ends the program by that signal.
int option_patch(const PatcherKind& kind, const OptionRequest& request);

// Takes the one-writer lock on `file`, open as `fd`, before a live run or an
// undo writes anything. False after printing "PROGRAM: FILE: in use by
// another process" (or why the lock failed); a file system without locks
// lets the run go on unlocked.
bool take_write_lock(std::string_view program, const char* file, int fd);
