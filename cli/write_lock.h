// The one-writer lock that a program takes on a file before it changes it,
// with the message that tells the user why it cannot.
#pragma once

#include <string_view>

// Takes the one-writer lock on `file`, open as `fd`, before a live run or an
// undo writes anything. False after printing "PROGRAM: FILE: in use by
// another process" (or why the lock failed); a file system without locks
// lets the run go on unlocked.
bool take_write_lock(std::string_view program, const char* file, int fd);
