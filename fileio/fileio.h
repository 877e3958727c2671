// The two low-level I/O primitives every program uses, with positioned forms
// for the patch scan. Each retries EINTR; none of them ever ignores a failure.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>

// Reads at most `buffer.size()` bytes into `buffer`. Returns the number read,
// 0 at the end of the input, or -1 on an error (errno tells which).
[[nodiscard]] ssize_t read_some(int fd, std::span<uint8_t> buffer);

// Writes every byte of `bytes`, looping over short writes. Returns false, with
// errno set, as soon as a write fails or writes nothing.
[[nodiscard]] bool write_all(int fd, std::span<const uint8_t> bytes);

// Reads from `position` until `buffer` is full or the file ends. Returns the
// number of bytes read (less than the size only at the end of the file), or -1
// on an error.
[[nodiscard]] ssize_t pread_full(int fd, std::span<uint8_t> buffer, int64_t position);

// Writes every byte of `bytes` at `position`. Returns false, with errno set, on
// any failure.
[[nodiscard]] bool pwrite_all(int fd, std::span<const uint8_t> bytes, int64_t position);
