// The low-level I/O primitives every program uses, with positioned forms for
// the patch scan, and the guard of the standard descriptors that every program
// calls first. Each retries EINTR; none of them ever ignores a failure.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

// Reads at most `buffer.size()` bytes into `buffer`. Returns the number read,
// 0 at the end of the input, or -1 on an error (errno tells which).
[[nodiscard]] ssize_t read_some(int fd, std::span<uint8_t> buffer);

// Appends what `fd` holds from its current position to its end to `text`,
// at most `limit` bytes. False with errno set when a read fails, or EFBIG
// when there is more.
[[nodiscard]] bool read_to_end(int fd, std::string& text, size_t limit);

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed (for
// reading on 0, for writing on 1 and 2), so that no file the program opens
// later takes a standard descriptor and receives its messages. Descriptors
// that are open are left alone. Call it first in main, before anything is
// opened. Returns false only when /dev/null cannot be opened; the program
// should then end with its failure status without touching any file.
[[nodiscard]] bool keep_standard_descriptors();

// Writes every byte of `bytes`, looping over short writes. Returns false, with
// errno set, as soon as a write fails or writes nothing.
[[nodiscard]] bool write_all(int fd, std::span<const uint8_t> bytes);

// Like write_all, for an output that may block for good (a pipe nobody
// reads) while a signal handler may set `stop` to ask the program to stop
// (installed without SA_RESTART, so that it interrupts a blocked write).
// Once `stop` is nonzero the rest goes out in pieces of at most 4,096 bytes,
// and an output that cannot take the next piece within `grace_ms`
// milliseconds is given up: false with errno EINTR. Other failures as
// write_all.
[[nodiscard]] bool write_all_until_stopped(int fd, std::span<const uint8_t> bytes,
                                           const volatile std::sig_atomic_t& stop, int grace_ms);

// Like write_all, but returns how many bytes reached the file: all of them,
// or fewer, with errno set, when a write failed or wrote nothing. For callers
// that must know exactly what they added before a failure.
[[nodiscard]] size_t write_counted(int fd, std::span<const uint8_t> bytes);

// Reads from `position` until `buffer` is full or the file ends. Returns the
// number of bytes read (less than the size only at the end of the file), or -1
// on an error.
[[nodiscard]] ssize_t pread_full(int fd, std::span<uint8_t> buffer, int64_t position);

// Writes every byte of `bytes` at `position`. Returns false, with errno set, on
// any failure.
[[nodiscard]] bool pwrite_all(int fd, std::span<const uint8_t> bytes, int64_t position);

// Opens an existing file, never creating it: for reading only with
// `read_only`, else for reading and writing. A FIFO does not block the open
// and a directory is refused (EISDIR); the descriptor's reads block as
// usual. Returns the descriptor, or -1 with errno set; with `status`, the
// file's status as the open found it goes there.
[[nodiscard]] int open_existing(const char* name, bool read_only, struct stat* status = nullptr);

// True when the two results of stat or fstat name the same file (a hard or
// symbolic link to it, another path).
bool same_file(const struct stat& one, const struct stat& two);
