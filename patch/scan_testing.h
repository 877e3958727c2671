// Seams of the patch scan for its tests only: the programs never set them.
#pragma once

#include <cstdint>

// Where the scan calls the hook below.
enum class ScanHookPoint : uint8_t {
  before_read,        // just before a block is read from the file
  before_write_back,  // just before the file's size is taken for a write-back
};

// Called with the scan's descriptor at each point above when set; a test
// truncates the file there to play a file that shrinks during the scan.
using ScanHook = void (*)(int fd, ScanHookPoint point);
extern ScanHook scan_testing_hook;
