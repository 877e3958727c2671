// The one place that picks the search's instance for the processor.
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "scan/scan_path.h"
#include "scan/scan_testing.h"
#include "scan/search/search.h"

namespace {

// Chooses the instruction set for the scan and keeps the choice in two variables of this file. The
// first scan_path() call consults the environment and then the processor; later calls return the
// stored path until scan_use_path() replaces it or scan_testing_choose_path_again() clears the
// flag. search_kernels() turns a path into its function table without checking support. The list
// runs from narrowest to widest, because best_path() takes the first supported entry from the end.
constexpr ScanPath every_path[] = {ScanPath::scalar, ScanPath::sse2, ScanPath::avx2};

// The path the next scans use, once chosen.
ScanPath chosen_path = ScanPath::scalar;
bool path_chosen = false;

ScanPath best_path() {
  // The test comes before the decrement, so the body sees 2, 1, 0 and the unsigned index never
  // wraps inside it.
  for (size_t index = std::size(every_path); index-- > 0;) {
    if (scan_path_supported(every_path[index])) return every_path[index];
  }
  return ScanPath::scalar;
}

// The path PATCH_SCAN_PATH names when the processor supports it, else the best.
ScanPath path_from_environment() {
  const char* name = std::getenv("PATCH_SCAN_PATH");
  if (name != nullptr) {
    for (const ScanPath path : every_path) {
      // The comparison is exact, so "AVX2" in capitals matches nothing and ends at the best path,
      // as does a known name the processor lacks.
      if (std::strcmp(name, scan_path_name(path)) == 0 && scan_path_supported(path)) return path;
    }
  }
  return best_path();
}

}  // namespace

ScanPath scan_path() {
  if (!path_chosen) {
    chosen_path = path_from_environment();
    path_chosen = true;
  }
  return chosen_path;
}

const char* scan_path_name(ScanPath path) {
  switch (path) {
    case ScanPath::scalar:
      return "scalar";
    case ScanPath::sse2:
      return "sse2";
    case ScanPath::avx2:
      return "avx2";
  }
  return "scalar";
}

bool scan_path_supported(ScanPath path) {
  switch (path) {
    case ScanPath::scalar:
      return true;
#if defined(__x86_64__)
    case ScanPath::sse2:
      return true;
    case ScanPath::avx2:
      return __builtin_cpu_supports("avx2");
#endif
    // On other processors than x86-64 the two vector paths land here.
    default:
      return false;
  }
}

bool scan_use_path(ScanPath path) {
  // Checked before anything is stored, so a refusal keeps the earlier choice.
  if (!scan_path_supported(path)) return false;
  chosen_path = path;
  path_chosen = true;
  return true;
}

void scan_testing_choose_path_again() {
  // The old path stays stored but is overwritten at the next scan_path() call.
  path_chosen = false;
}

const SearchKernels& search_kernels(ScanPath path) {
  switch (path) {
#if defined(__x86_64__)
    case ScanPath::avx2:
      return avx2_kernels;
    case ScanPath::sse2:
      return sse2_kernels;
#endif
    default:
      return scalar_kernels;
  }
}
