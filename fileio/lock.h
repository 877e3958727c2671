// One writer at a time: the advisory lock a program takes on a file it is
// about to change, so that a second program changing the same file at once
// is refused instead of mixing its writes with the first one's.
#pragma once

#include <cstdint>

enum class LockResult : uint8_t {
  taken,        // the lock is held until the descriptor's file is closed
  busy,         // another open file holds it
  unsupported,  // the file system has no locks; nothing is held
  failed,       // any other failure (errno tells which)
};

// Takes an exclusive flock on the file open as `fd` without waiting. The lock
// is advisory: it stops only programs that ask for it too. It belongs to the
// open file, so it ends when the last descriptor sharing it is closed.
[[nodiscard]] LockResult lock_exclusive(int fd);
