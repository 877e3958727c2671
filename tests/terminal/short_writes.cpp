// A test-only library loaded with LD_PRELOAD: write, pwrite and pwrite64
// pass on at most 4,096 bytes a call, as a slow device or a signal may make
// them, so that the tests see every caller loop over short writes.
#include <dlfcn.h>
#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace {

constexpr size_t most = 4096;

template <typename Function>
Function next_symbol(const char* name) {
  void* const symbol = dlsym(RTLD_NEXT, name);
  Function real = nullptr;
  std::memcpy(&real, &symbol, sizeof real);
  return real;
}

using Write = ssize_t (*)(int, const void*, size_t);
using Pwrite = ssize_t (*)(int, const void*, size_t, off_t);

}  // namespace

extern "C" ssize_t write(int fd, const void* bytes, size_t count) {
  static const Write real = next_symbol<Write>("write");
  return real(fd, bytes, std::min(count, most));
}

extern "C" ssize_t pwrite(int fd, const void* bytes, size_t count, off_t position) {
  static const Pwrite real = next_symbol<Pwrite>("pwrite");
  return real(fd, bytes, std::min(count, most), position);
}

extern "C" ssize_t pwrite64(int fd, const void* bytes, size_t count, off_t position) {
  static const Pwrite real = next_symbol<Pwrite>("pwrite64");
  return real(fd, bytes, std::min(count, most), position);
}
