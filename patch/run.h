// The steps both patchers share around the dialog: opening the file and
// running the scan with its report.
#pragma once

#include <cstdint>
#include <span>

#include "patch/dialog.h"

// Opens the file `name` for reading and writing; it is never created or
// truncated. On failure prints "No file-sourse.\n" and returns -1.
int patch_open(const char* name);

// Scans the open file `fd` for `pattern` with the request's offset and code,
// showing progress in the wait box on a terminal and stopping cleanly on
// SIGINT or SIGTERM; prints the report and returns the exit status. The scan
// closes `fd`.
int patch_run(int fd, std::span<const uint8_t> pattern, const PatchRequest& request);
