// The search paths a unit test runs its scans on.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "scan/scan_path.h"

// Every search path this processor runs, the best (the one scans use unless
// told otherwise) first.
inline std::vector<ScanPath> supported_paths() {
  std::vector<ScanPath> paths = {scan_path()};
  for (const ScanPath path : {ScanPath::scalar, ScanPath::sse2, ScanPath::avx2}) {
    if (path != paths[0] && scan_path_supported(path)) paths.push_back(path);
  }
  return paths;
}

// Makes the scans of one test use `path`, and the usual one afterwards.
struct PathUsed {
  ScanPath saved = scan_path();
  explicit PathUsed(ScanPath path) { EXPECT_TRUE(scan_use_path(path)); }
  ~PathUsed() { scan_use_path(saved); }
  PathUsed(const PathUsed&) = delete;
  PathUsed& operator=(const PathUsed&) = delete;
};
