// The patch scan and its report.
#pragma once

#include <csignal>
#include <cstdint>
#include <span>

enum class ScanEnd : uint8_t {
  scan_eof,      // every position has been visited
  scan_stopped,  // a stop request ended the scan between two blocks
  scan_fault,    // a read, write or close of the file failed
};

struct ScanOutcome {
  int64_t count = 0;  // replacements made and written to the file
  ScanEnd end = ScanEnd::scan_eof;
  int stop_signal = 0;  // with scan_stopped: the number of the signal that stopped it
};

// What the scan checks between blocks. Both members may be null.
struct ScanControl {
  // Set to a signal number (nonzero) by a signal handler to stop the scan.
  const volatile std::sig_atomic_t* stop = nullptr;
  // Called between blocks with the position reached and the file's size.
  void (*progress)(int64_t position, int64_t size) = nullptr;
};

// Visits every position of the file open for reading and writing on `fd`,
// from 0 in turn; where the bytes there equal `pattern` (read after every
// earlier replacement), the byte at position + offset becomes `code` and is
// counted, unless that lies at or past the end of the file. The result is that
// of one window read per position, but the file is read in blocks into
// `window` (the caller's buffer, at least pattern.size() + 1 bytes; about 1 MiB
// is right) and replacements are written back in runs. An empty pattern
// writes nothing. The scan closes `fd` in every case; a failed close is a
// fault. `offset` must not be negative.
ScanOutcome patch_scan(int fd, std::span<const uint8_t> pattern, std::span<uint8_t> window,
                       int64_t offset, uint8_t code, const ScanControl& control = {});

// Prints the outcome from column 10, row 17 and returns the exit status:
// 0 at the end of the file (the stars line and the count line), 128 + the
// signal when stopped (the same two lines and "Interrupted.\n"), 1 on a fault
// ("File error.\n").
int patch_report(const ScanOutcome& outcome);
