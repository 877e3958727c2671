// Seams of the patch scan for its tests only: the programs never set them.
#pragma once

#include <cstddef>
#include <cstdint>

// Where the scan calls the hook below.
enum class ScanHookPoint : uint8_t {
  before_read,        // just before a step of the window is read from the file
  before_write_back,  // just before the file's size is taken for a write-back
};

// Called with the scan's descriptor at each point above when set; a test
// truncates the file there to play a file that shrinks during the scan.
using ScanHook = void (*)(int fd, ScanHookPoint point);
extern ScanHook scan_testing_hook;

// The bytes the scan reads and searches in one step of a larger window when
// set (at least 1); 0 leaves the scan's own step (256 KiB). A test makes it
// small so that small windows are filled in several steps.
extern size_t scan_testing_step;
