#include "fileio/lock.h"

#include <sys/file.h>

#include <cerrno>

LockResult lock_exclusive(int fd) {
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return LockResult::taken;
    switch (errno) {
      case EINTR:
        continue;
      case EWOULDBLOCK:
        return LockResult::busy;
      // A file system without flock (some network and user-space ones).
      case EINVAL:
      case EOPNOTSUPP:
        return LockResult::unsupported;
      default:
        return LockResult::failed;
    }
  }
}
