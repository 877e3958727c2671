// The search for candidates and matches in the window's bytes: one algorithm
// (kernel.h) instantiated per instruction set (scalar.cpp, sse2.cpp,
// avx2.cpp); path.cpp picks the instance.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "scan/scan_path.h"

// What the search looks for: a byte at index i matches when (byte & mask[i])
// equals bytes[i] (bytes hold only the bits of their mask). Candidates are
// found by the three bytes at `rare`, the rarest first (an index repeats when
// there are fewer to choose from); `rare_masked` when they are only partly
// fixed, so that the candidate filter must apply their masks too.
struct Needle {
  const uint8_t* bytes = nullptr;
  const uint8_t* mask = nullptr;
  size_t length = 0;
  bool literal = true;  // every mask byte is 0xFF
  std::array<size_t, 3> rare{};
  bool rare_masked = false;
};

// True when the `needle.length` bytes at `at` match the pattern. For a
// literal one the end bytes are tried first: most candidates fail there.
inline bool matches_at(const Needle& needle, const uint8_t* at) {
  const uint8_t* const pattern = needle.bytes;
  const size_t length = needle.length;
  if (needle.literal) {
    if (at[0] != pattern[0] || at[length - 1] != pattern[length - 1]) return false;
    return length <= 2 || std::memcmp(at + 1, pattern + 1, length - 2) == 0;
  }
  for (size_t index = 0; index < length; ++index) {
    if ((at[index] & needle.mask[index]) != pattern[index]) return false;
  }
  return true;
}

// One instance of the search, for one instruction set.
struct SearchKernels {
  ScanPath path = ScanPath::scalar;  // the instruction set they are built for
  // The first index in [first, last] of `bytes` at which the needle's
  // pattern begins, or last + 1 when there is none; `bytes` holds every byte
  // that positions up to `last` compare.
  size_t (*find)(const Needle& needle, const uint8_t* bytes, size_t first, size_t last) = nullptr;
  // How many of the `count` bytes from `at` on equal `value`, from the first.
  size_t (*equal_run)(const uint8_t* at, size_t count, uint8_t value) = nullptr;
};

// The instances; sse2 and avx2 only on x86-64.
extern const SearchKernels scalar_kernels;
#if defined(__x86_64__)
extern const SearchKernels sse2_kernels;
extern const SearchKernels avx2_kernels;
#endif

// The kernels of `path`, which this processor must support.
const SearchKernels& search_kernels(ScanPath path);

// The first index in [first, last] of `bytes` at which the pattern begins, or
// last + 1; a literal one-byte pattern is found with memchr.
inline size_t find_match(const Needle& needle, const SearchKernels& kernels, const uint8_t* bytes,
                         size_t first, size_t last) {
  if (needle.length == 1 && needle.literal) {
    const void* hit = std::memchr(bytes + first, needle.bytes[0], last + 1 - first);
    return hit == nullptr ? last + 1 : size_t(static_cast<const uint8_t*>(hit) - bytes);
  }
  return kernels.find(needle, bytes, first, last);
}
