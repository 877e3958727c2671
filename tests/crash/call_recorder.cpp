// A test-only library loaded with LD_PRELOAD: records every call that can
// change what a power loss leaves of the files in one folder (opens, writes
// with their bytes, truncations, syncs, renames, unlinks, closes), in the
// order the calls completed, as text lines appended to the file named by
// CALL_TRACE. Only files whose path lies in the folder CALL_WATCH (a
// canonical absolute path) are followed, the folder itself included;
// syncfs and sync are recorded whatever they name, and so is the length of
// every write to standard output or error, so that the order of a message
// and a sync can be checked.
//
// Lines (numbers in decimal, bytes in hex):
//   open FD PATH          a watched file or the folder was opened as FD
//   write FD OFFSET HEX   HEX reached FD's file at OFFSET
//   truncate FD LENGTH
//   sync-begin N KIND FD  sync number N (fsync, fdatasync, syncfs, sync) began
//   sync-end N RESULT     it ended: 0, or the errno it failed with
//   close FD
//   dup FD NEWFD          (a copy made by fcntl is recorded as an open)
//   rename PATH NEWPATH
//   unlink PATH
//   out FD LENGTH         LENGTH bytes reached standard output (1) or error (2)
// The library defines both the plain and the 64-bit name of each call (a
// program may call either); the headers must declare the plain ones as such.
#undef _FILE_OFFSET_BITS
static_assert(sizeof(long) == 8, "off_t and off64_t are one type only on 64-bit systems");

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

template <typename Function>
Function real(const char* name) {
  void* const symbol = dlsym(RTLD_NEXT, name);
  Function function = nullptr;
  std::memcpy(&function, &symbol, sizeof function);
  if (function == nullptr) std::abort();
  return function;
}

using OpenFn = int (*)(const char*, int, ...);
using OpenatFn = int (*)(int, const char*, int, ...);
using WriteFn = ssize_t (*)(int, const void*, size_t);
using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);
using WritevFn = ssize_t (*)(int, const struct iovec*, int);
using PwritevFn = ssize_t (*)(int, const struct iovec*, int, off_t);
using FdFn = int (*)(int);
using TruncateFn = int (*)(int, off_t);
using VoidFn = void (*)();
using Dup2Fn = int (*)(int, int);
using Dup3Fn = int (*)(int, int, int);
using RenameFn = int (*)(const char*, const char*);
using RenameatFn = int (*)(int, const char*, int, const char*);
using Renameat2Fn = int (*)(int, const char*, int, const char*, unsigned);
using UnlinkFn = int (*)(const char*);
using UnlinkatFn = int (*)(int, const char*, int);
using LseekFn = off_t (*)(int, off_t, int);
using FcntlFn = int (*)(int, int, ...);

constexpr int max_fd = 4096;

struct Recorder {
  std::mutex mutex;
  std::array<bool, max_fd> watched{};  // the descriptor's file is followed
  int trace = -1;
  uint64_t syncs = 0;
  std::string watch;  // the folder, without a final slash
};

Recorder& recorder() {
  static Recorder* const instance = [] {
    auto* made = new Recorder;
    const char* const folder = std::getenv("CALL_WATCH");
    if (folder != nullptr) made->watch = folder;
    while (made->watch.size() > 1 && made->watch.back() == '/')
      made->watch.pop_back();
    return made;
  }();
  return *instance;
}

off_t real_lseek(int fd, off_t offset, int whence) {
  static const auto function = real<LseekFn>("lseek");
  return function(fd, offset, whence);
}

ssize_t real_write(int fd, const void* data, size_t size) {
  static const auto function = real<WriteFn>("write");
  return function(fd, data, size);
}

// Appends one line to the trace, opened on first use. The recorder's mutex is held.
void emit(Recorder& self, const std::string& line) {
  if (self.trace < 0) {
    static const auto open_function = real<OpenFn>("open");
    const char* const name = std::getenv("CALL_TRACE");
    if (name == nullptr) return;
    self.trace = open_function(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (self.trace < 0) std::abort();  // a trace that cannot be kept is no test
  }
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t put = real_write(self.trace, line.data() + done, line.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) std::abort();
    done += static_cast<size_t>(put);
  }
}

bool in_watch(const Recorder& self, const std::string& path) {
  if (self.watch.empty()) return false;
  return path == self.watch ||
         (path.size() > self.watch.size() && path.compare(0, self.watch.size(), self.watch) == 0 &&
          path[self.watch.size()] == '/');
}

std::string fd_path(int fd) {
  std::array<char, 4096> buffer{};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t got = readlink(link.c_str(), buffer.data(), buffer.size() - 1);
  return got > 0 ? std::string(buffer.data(), static_cast<size_t>(got)) : std::string();
}

// The absolute path of `path` taken relative to the folder open as `dirfd`
// (or the working folder): its folder made canonical, its last part kept.
std::string absolute(int dirfd, const char* path) {
  std::string whole = path;
  if (whole.empty() || whole[0] != '/') {
    std::string base;
    if (dirfd == AT_FDCWD) {
      std::array<char, 4096> cwd{};
      if (getcwd(cwd.data(), cwd.size()) != nullptr) base = cwd.data();
    } else {
      base = fd_path(dirfd);
    }
    whole = base + "/" + whole;
  }
  const size_t slash = whole.rfind('/');
  const std::string folder = slash == 0 ? "/" : whole.substr(0, slash);
  std::array<char, 4096> canonical{};
  if (realpath(folder.c_str(), canonical.data()) == nullptr) return whole;
  std::string result = canonical.data();
  if (result != "/") result += '/';
  return result + whole.substr(slash + 1);
}

void note_open(int fd) {
  if (fd < 0 || fd >= max_fd) return;
  Recorder& self = recorder();
  const std::string path = fd_path(fd);
  const std::lock_guard lock(self.mutex);
  self.watched[static_cast<size_t>(fd)] = in_watch(self, path);
  if (self.watched[static_cast<size_t>(fd)])
    emit(self, "open " + std::to_string(fd) + " " + path + "\n");
}

// True when `fd` is a watched file's. A descriptor copied by a call that the
// recorder does not follow is found by its path, and recorded as opened then.
bool watched(int fd) {
  if (fd < 0 || fd >= max_fd) return false;
  Recorder& self = recorder();
  {
    const std::lock_guard lock(self.mutex);
    if (self.watched[static_cast<size_t>(fd)]) return true;
  }
  note_open(fd);
  const std::lock_guard lock(self.mutex);
  return self.watched[static_cast<size_t>(fd)];
}

// Only what the recorder has seen, for a descriptor about to be closed.
bool known(int fd) {
  if (fd < 0 || fd >= max_fd) return false;
  Recorder& self = recorder();
  const std::lock_guard lock(self.mutex);
  return self.watched[static_cast<size_t>(fd)];
}

void append_hex(std::string& out, const void* data, size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t index = 0; index < size; ++index) {
    out += digits[bytes[index] >> 4];
    out += digits[bytes[index] & 15];
  }
}

// Records the `size` bytes of a write that reached `fd` at `offset`.
void note_write(int fd, off_t offset, const void* data, size_t size) {
  Recorder& self = recorder();
  if (fd == STDOUT_FILENO || fd == STDERR_FILENO) {
    if (!watched(fd)) {
      const std::lock_guard lock(self.mutex);
      emit(self, "out " + std::to_string(fd) + " " + std::to_string(size) + "\n");
      return;
    }
  }
  if (!watched(fd)) return;
  std::string line = "write " + std::to_string(fd) + " " + std::to_string(offset) + " ";
  line.reserve(line.size() + 2 * size + 1);
  append_hex(line, data, size);
  line += '\n';
  const std::lock_guard lock(self.mutex);
  emit(self, line);
}

// The writes of an iovec array, `done` bytes of which reached the file from `offset`.
void note_writev(int fd, off_t offset, const struct iovec* vectors, int count, ssize_t done) {
  std::string bytes;
  for (int index = 0; index < count && static_cast<ssize_t>(bytes.size()) < done; ++index) {
    const size_t take = std::min(vectors[index].iov_len, static_cast<size_t>(done) - bytes.size());
    bytes.append(static_cast<const char*>(vectors[index].iov_base), take);
  }
  note_write(fd, offset, bytes.data(), bytes.size());
}

// A sync's number, after recording its start; fd -1 stands for sync().
uint64_t sync_begin(const char* kind, int fd) {
  Recorder& self = recorder();
  const std::lock_guard lock(self.mutex);
  const uint64_t number = ++self.syncs;
  emit(self, "sync-begin " + std::to_string(number) + " " + kind + " " + std::to_string(fd) + "\n");
  return number;
}

void sync_end(uint64_t number, int result) {
  Recorder& self = recorder();
  const std::lock_guard lock(self.mutex);
  emit(self, "sync-end " + std::to_string(number) + " " + std::to_string(result) + "\n");
}

int traced_sync(const char* name, int fd) {
  static const auto fsync_function = real<FdFn>("fsync");
  static const auto fdatasync_function = real<FdFn>("fdatasync");
  static const auto syncfs_function = real<FdFn>("syncfs");
  const bool any = std::strcmp(name, "syncfs") == 0;
  if (!any && !watched(fd)) {
    return std::strcmp(name, "fsync") == 0 ? fsync_function(fd) : fdatasync_function(fd);
  }
  const uint64_t number = sync_begin(name, fd);
  int result = 0;
  if (std::strcmp(name, "fsync") == 0) {
    result = fsync_function(fd);
  } else if (std::strcmp(name, "fdatasync") == 0) {
    result = fdatasync_function(fd);
  } else {
    result = syncfs_function(fd);
  }
  const int saved = errno;
  sync_end(number, result == 0 ? 0 : saved);
  errno = saved;
  return result;
}

void note_path(const char* what, const std::string& one, const std::string& two = {}) {
  Recorder& self = recorder();
  if (!in_watch(self, one) && (two.empty() || !in_watch(self, two))) return;
  const std::lock_guard lock(self.mutex);
  emit(self, std::string(what) + " " + one + (two.empty() ? "" : " " + two) + "\n");
}

mode_t mode_argument(int flags, va_list& arguments) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE
             ? static_cast<mode_t>(va_arg(arguments, int))
             : 0;
}

int opened(int fd) {
  const int saved = errno;
  note_open(fd);
  errno = saved;
  return fd;
}

// The result of fcntl: a copy made by F_DUPFD or F_DUPFD_CLOEXEC is followed
// like the descriptor it copies.
int duplicated(int command, int result) {
  if ((command == F_DUPFD || command == F_DUPFD_CLOEXEC) && result >= 0) return opened(result);
  return result;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  static const auto function = real<OpenFn>("open");
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  return opened(function(path, flags, mode));
}

int open64(const char* path, int flags, ...) {
  static const auto function = real<OpenFn>("open64");
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  return opened(function(path, flags, mode));
}

int __open_2(const char* path, int flags) {
  static const auto function = real<OpenFn>("open");
  return opened(function(path, flags));
}

int __open64_2(const char* path, int flags) {
  static const auto function = real<OpenFn>("open64");
  return opened(function(path, flags));
}

int openat(int dirfd, const char* path, int flags, ...) {
  static const auto function = real<OpenatFn>("openat");
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  return opened(function(dirfd, path, flags, mode));
}

int openat64(int dirfd, const char* path, int flags, ...) {
  static const auto function = real<OpenatFn>("openat64");
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  return opened(function(dirfd, path, flags, mode));
}

int creat(const char* path, mode_t mode) {
  static const auto function = real<OpenFn>("open");
  return opened(function(path, O_WRONLY | O_CREAT | O_TRUNC, mode));
}

int creat64(const char* path, mode_t mode) {
  return creat(path, mode);
}

ssize_t write(int fd, const void* data, size_t size) {
  const ssize_t put = real_write(fd, data, size);
  if (put > 0) {
    const int saved = errno;
    const off_t end = watched(fd) ? real_lseek(fd, 0, SEEK_CUR) : 0;
    note_write(fd, end - put, data, static_cast<size_t>(put));
    errno = saved;
  }
  return put;
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  static const auto function = real<PwriteFn>("pwrite");
  const ssize_t put = function(fd, data, size, offset);
  if (put > 0) {
    const int saved = errno;
    note_write(fd, offset, data, static_cast<size_t>(put));
    errno = saved;
  }
  return put;
}

ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) {
  static const auto function = real<PwriteFn>("pwrite64");
  const ssize_t put = function(fd, data, size, offset);
  if (put > 0) {
    const int saved = errno;
    note_write(fd, offset, data, static_cast<size_t>(put));
    errno = saved;
  }
  return put;
}

ssize_t writev(int fd, const struct iovec* vectors, int count) {
  static const auto function = real<WritevFn>("writev");
  const ssize_t put = function(fd, vectors, count);
  if (put > 0) {
    const int saved = errno;
    const off_t end = watched(fd) ? real_lseek(fd, 0, SEEK_CUR) : 0;
    note_writev(fd, end - put, vectors, count, put);
    errno = saved;
  }
  return put;
}

ssize_t pwritev(int fd, const struct iovec* vectors, int count, off_t offset) {
  static const auto function = real<PwritevFn>("pwritev");
  const ssize_t put = function(fd, vectors, count, offset);
  if (put > 0) {
    const int saved = errno;
    note_writev(fd, offset, vectors, count, put);
    errno = saved;
  }
  return put;
}

int fsync(int fd) {
  return traced_sync("fsync", fd);
}

int fdatasync(int fd) {
  return traced_sync("fdatasync", fd);
}

int syncfs(int fd) {
  return traced_sync("syncfs", fd);
}

void sync() {
  static const auto function = real<VoidFn>("sync");
  const uint64_t number = sync_begin("sync", -1);
  function();
  sync_end(number, 0);
}

int ftruncate(int fd, off_t length) {
  static const auto function = real<TruncateFn>("ftruncate");
  const int result = function(fd, length);
  if (result == 0 && watched(fd)) {
    const int saved = errno;
    Recorder& self = recorder();
    const std::lock_guard lock(self.mutex);
    emit(self, "truncate " + std::to_string(fd) + " " + std::to_string(length) + "\n");
    errno = saved;
  }
  return result;
}

int ftruncate64(int fd, off_t length) {
  return ftruncate(fd, length);
}

int close(int fd) {
  static const auto function = real<FdFn>("close");
  if (known(fd)) {
    Recorder& self = recorder();
    const std::lock_guard lock(self.mutex);
    self.watched[static_cast<size_t>(fd)] = false;
    emit(self, "close " + std::to_string(fd) + "\n");
  }
  return function(fd);
}

int fcntl(int fd, int command, ...) {
  static const auto function = real<FcntlFn>("fcntl");
  va_list arguments;
  va_start(arguments, command);
  void* const argument = va_arg(arguments, void*);
  va_end(arguments);
  return duplicated(command, function(fd, command, argument));
}

int fcntl64(int fd, int command, ...) {
  static const auto function = real<FcntlFn>("fcntl64");
  va_list arguments;
  va_start(arguments, command);
  void* const argument = va_arg(arguments, void*);
  va_end(arguments);
  return duplicated(command, function(fd, command, argument));
}

int dup(int fd) {
  static const auto function = real<FdFn>("dup");
  const int copy = function(fd);
  if (copy >= 0 && copy < max_fd && watched(fd)) {
    Recorder& self = recorder();
    const std::lock_guard lock(self.mutex);
    self.watched[static_cast<size_t>(copy)] = true;
    emit(self, "dup " + std::to_string(fd) + " " + std::to_string(copy) + "\n");
  }
  return copy;
}

int dup2(int fd, int copy) {
  static const auto function = real<Dup2Fn>("dup2");
  const int result = function(fd, copy);
  if (result >= 0) static_cast<void>(opened(result));
  return result;
}

int dup3(int fd, int copy, int flags) {
  static const auto function = real<Dup3Fn>("dup3");
  const int result = function(fd, copy, flags);
  if (result >= 0) static_cast<void>(opened(result));
  return result;
}

int rename(const char* from, const char* to) {
  static const auto function = real<RenameFn>("rename");
  const std::string one = absolute(AT_FDCWD, from);
  const std::string two = absolute(AT_FDCWD, to);
  const int result = function(from, to);
  if (result == 0) note_path("rename", one, two);
  return result;
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static const auto function = real<RenameatFn>("renameat");
  const std::string one = absolute(from_dir, from);
  const std::string two = absolute(to_dir, to);
  const int result = function(from_dir, from, to_dir, to);
  if (result == 0) note_path("rename", one, two);
  return result;
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  static const auto function = real<Renameat2Fn>("renameat2");
  const std::string one = absolute(from_dir, from);
  const std::string two = absolute(to_dir, to);
  const int result = function(from_dir, from, to_dir, to, flags);
  if (result == 0) note_path("rename", one, two);
  return result;
}

int unlink(const char* path) {
  static const auto function = real<UnlinkFn>("unlink");
  const std::string one = absolute(AT_FDCWD, path);
  const int result = function(path);
  if (result == 0) note_path("unlink", one);
  return result;
}

int unlinkat(int dirfd, const char* path, int flags) {
  static const auto function = real<UnlinkatFn>("unlinkat");
  const std::string one = absolute(dirfd, path);
  const int result = function(dirfd, path, flags);
  if (result == 0) note_path("unlink", one);
  return result;
}

}  // extern "C"
