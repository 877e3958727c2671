#include "fileio/fileio.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

static_assert(sizeof(off_t) == 8, "positions past 2 GiB need a 64-bit off_t");

namespace {

bool is_closed(int fd) {
  return fcntl(fd, F_GETFD) < 0 && errno == EBADF;
}

// Opens /dev/null on the closed descriptor `fd`. Every lower standard
// descriptor is open by now, so the lowest free one, which open takes, is
// `fd` itself; should it not be, the descriptor is moved there.
bool open_null_on(int fd) {
  const int flags = (fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) | O_NOCTTY;
  int opened;
  do {
    opened = open("/dev/null", flags);
  } while (opened < 0 && errno == EINTR);
  if (opened < 0) return false;
  if (opened == fd) return true;
  const bool moved = dup2(opened, fd) == fd;
  // The copy is not needed whichever way the move went; closing it loses nothing.
  (void)close(opened);
  return moved;
}

}  // namespace

bool keep_standard_descriptors() {
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
    if (is_closed(fd) && !open_null_on(fd)) return false;
  return true;
}

ssize_t read_some(int fd, std::span<uint8_t> buffer) {
  for (;;) {
    const ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got >= 0 || errno != EINTR) return got;
  }
}

bool write_all(int fd, std::span<const uint8_t> bytes) {
  return write_counted(fd, bytes) == bytes.size();
}

namespace {

int64_t monotonic_ms() {
  struct timespec now {};
  // CLOCK_MONOTONIC cannot fail where the program runs at all.
  static_cast<void>(clock_gettime(CLOCK_MONOTONIC, &now));
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// Waits until `fd` can take a write, for at most `grace_ms` milliseconds
// whatever signals come meanwhile. False, errno EINTR, when it cannot.
bool writable_within(int fd, int grace_ms) {
  const int64_t deadline = monotonic_ms() + grace_ms;
  for (;;) {
    const int64_t left = deadline - monotonic_ms();
    struct pollfd wanted {};
    wanted.fd = fd;
    wanted.events = POLLOUT;
    const int ready = left > 0 ? poll(&wanted, 1, static_cast<int>(left)) : 0;
    if (ready > 0) return true;  // writable, or an error the write will report
    if (ready < 0 && errno != EINTR) return false;
    if (ready == 0) {
      errno = EINTR;
      return false;
    }
  }
}

}  // namespace

bool write_all_until_stopped(int fd, std::span<const uint8_t> bytes,
                             const volatile std::sig_atomic_t& stop, int grace_ms) {
  // A pipe with room for one piece takes all of it at once, so that a write
  // after the wait never blocks.
  constexpr size_t piece = 4096;
  while (!bytes.empty()) {
    const bool stopping = stop != 0;
    if (stopping && !writable_within(fd, grace_ms)) return false;
    const size_t length = stopping ? std::min(bytes.size(), piece) : bytes.size();
    const ssize_t put = write(fd, bytes.data(), length);
    if (put < 0) {
      if (errno == EINTR) continue;  // a stop interrupted it: the next turn waits
      return false;
    }
    if (put == 0) {
      errno = EIO;
      return false;
    }
    bytes = bytes.subspan(static_cast<size_t>(put));
  }
  return true;
}

size_t write_counted(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return done;
    }
    if (put == 0) {
      errno = EIO;
      return done;
    }
    done += static_cast<size_t>(put);
  }
  return done;
}

ssize_t pread_full(int fd, std::span<uint8_t> buffer, int64_t position) {
  size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t got = pread(fd, buffer.data() + done, buffer.size() - done,
                              static_cast<off_t>(position + static_cast<int64_t>(done)));
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

bool pwrite_all(int fd, std::span<const uint8_t> bytes, int64_t position) {
  while (!bytes.empty()) {
    const ssize_t put = pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(position));
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (put == 0) {
      errno = EIO;
      return false;
    }
    bytes = bytes.subspan(static_cast<size_t>(put));
    position += put;
  }
  return true;
}

bool read_to_end(int fd, std::string& text, size_t limit) {
  std::vector<uint8_t> piece(64 * 1024);
  ssize_t got = 0;
  while ((got = read_some(fd, piece)) > 0) {
    if (static_cast<size_t>(got) > limit - std::min(limit, text.size())) {
      errno = EFBIG;
      return false;
    }
    text.append(reinterpret_cast<const char*>(piece.data()), static_cast<size_t>(got));
  }
  return got == 0;
}

int open_existing(const char* name, bool read_only, struct stat* status) {
  const int fd = open(name, (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat found {};
  int failure = 0;
  if (fstat(fd, &found) != 0) {
    failure = errno;
  } else if (S_ISDIR(found.st_mode)) {
    failure = EISDIR;
  } else if (!S_ISREG(found.st_mode) && fcntl(fd, F_SETFL, 0) != 0) {
    // The open must not wait for a FIFO's writer; reads may. O_NONBLOCK is
    // the one status flag the open set that F_SETFL changes; reads and
    // writes of a regular file never take it into account.
    failure = errno;
  }
  if (failure == 0) {
    if (status != nullptr) *status = found;
    return fd;
  }
  close(fd);
  errno = failure;
  return -1;
}

bool same_file(const struct stat& one, const struct stat& two) {
  return one.st_dev == two.st_dev && one.st_ino == two.st_ino;
}
