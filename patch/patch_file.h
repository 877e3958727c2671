// A patch to apply forward (--apply): the list that --list printed
// ("OFFSET OLD NEW" lines) or an undo journal of either version, read into
// the changes it records.
#pragma once

#include <string>
#include <vector>

#include "scan/scan.h"

// Reads the patch file `path` into `changes`, in the order of the file (a
// journal up to its last valid commit). False with the complaint in `error`
// ("PATH:LINE: what is wrong", or "PATH: why").
bool read_patch_file(const char* path, std::vector<ScanChange>& changes, std::string& error);
