// Seams of the patch scan for its tests only: the programs never set them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "scan/scan_path.h"

// Where the scan calls the hook below.
enum class ScanHookPoint : uint8_t {
  before_read,        // just before a step of the window is read from the file
  before_write_back,  // just before the file's size is taken for a write-back
  mapped,             // just before a mapped piece of the file is searched
};

// Called with the scan's descriptor at each point above when set; a test
// truncates the file there to play a file that shrinks during the scan.
using ScanHook = void (*)(int fd, ScanHookPoint point);
extern ScanHook scan_testing_hook;

// The bytes the scan reads and searches in one step of a larger window when
// set (at least 1); 0 leaves the scan's own step (256 KiB). A test makes it
// small so that small windows are filled in several steps.
extern size_t scan_testing_step;

// The file bytes of one mapped piece when set; 0 leaves the scan's own
// (2 MiB). A test makes it small so that small files take several pieces.
extern size_t scan_testing_map_piece;

// The series of runs that a dry run's queue of replacements past the window
// keeps in memory, and those it gathers before writing them to its spill
// file, when set; 0 leaves the scan's own sizes (32,768 and 4,096). A test
// makes them small so that small files reach the spill.
extern size_t scan_testing_queue_series;
extern size_t scan_testing_spill_series;

// What the last scan that searched took its candidates by: the indexes in the
// pattern of its rare bytes (the rarest first), whether they are only partly
// fixed, and the search path it ran on.
struct ScanTrace {
  std::array<size_t, 3> rare{};
  bool rare_masked = false;
  ScanPath path = ScanPath::scalar;
};
extern ScanTrace scan_testing_trace;

// Makes the next scan choose its search path again, from PATCH_SCAN_PATH as
// the first scan of a program does.
void scan_testing_choose_path_again();
