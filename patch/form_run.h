// The form's mode of both patchers: the form on the open file, the scan with
// its progress in the wait box, and the report.
#pragma once

#include <cstdint>
#include <span>

#include "patch/kind.h"
#include "scan/scan.h"

// Opens the file `name` for reading and writing (for reading only when
// `read_only`); it is never created or truncated. On failure prints
// "No file-sourse.\n" and returns -1.
int patch_open(const char* name, bool read_only = false);

// What the form's mode takes besides the file.
struct FormRun {
  const PatcherKind* kind = nullptr;
  uint8_t filler = 0;  // for kind->build
  bool dry_run = false;
  ScanSink sink;  // the journal's, when one is kept
};

// Draws the form, reads the request, builds the pattern with run.kind,
// scans the open file `fd` (showing progress in the wait box on a terminal
// and stopping cleanly on SIGINT or SIGTERM), prints the report and returns
// the exit status of the form's mode. Closes `fd` in every case. `scanned`
// tells whether the scan started (else the file is untouched); it is set
// before the call ends, by a return or an exception alike.
int patch_form(int fd, const FormRun& run, bool& scanned);
