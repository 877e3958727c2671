/*
 * Turns one attempt at an exclusive lock into go or stop.
 */
#include "cli/write_lock.h"

#include <cerrno>
#include <cstring>

#include "cli/options.h"
#include "fileio/lock.h"

bool take_write_lock(std::string_view program, const char* file, int fd) {
  switch (lock_exclusive(fd)) {
    case LockResult::taken:
    case LockResult::unsupported:
      return true;
    case LockResult::busy:
      print_message(program, {file, ": in use by another process"});
      return false;
    case LockResult::failed:
      break;
  }
  // The reason comes from errno, so nothing that may change errno can go between the attempt and
  // this line.
  print_message(program, {file, ": cannot lock: ", std::strerror(errno)});
  return false;
}
