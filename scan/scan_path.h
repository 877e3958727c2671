// Which vector instructions the patch scan searches with. The results are the
// same on every path; only the speed differs.
#pragma once

#include <cstdint>

enum class ScanPath : uint8_t {
  scalar,  // plain C++, any processor
  sse2,    // 16 positions at a time, any x86-64 processor
  avx2,    // 32 positions at a time
};

// The path the scan uses: the best one the processor supports, unless the
// environment variable PATCH_SCAN_PATH names a supported one ("scalar",
// "sse2", "avx2"). Chosen once, at the first call.
ScanPath scan_path();

// The name of `path`, as PATCH_SCAN_PATH spells it.
const char* scan_path_name(ScanPath path);

// True when this processor can run `path`.
bool scan_path_supported(ScanPath path);

// Makes every later scan use `path` (for tests and benchmarks). False, with
// nothing changed, when the processor cannot run it.
bool scan_use_path(ScanPath path);
