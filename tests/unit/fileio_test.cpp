#include "fileio/fileio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

// Runs `body` in a forked child and returns its exit status: 0 when every
// check in it held, otherwise the number of the first check that failed.
// A child is needed because the checks close standard descriptors and set
// limits of the whole process.
template <typename Body>
int in_child(Body body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool same_inode(int fd, const struct stat& expected) {
  struct stat info {};
  return fstat(fd, &info) == 0 && info.st_dev == expected.st_dev &&
         info.st_ino == expected.st_ino && info.st_rdev == expected.st_rdev;
}

int access_mode(int fd) {
  return fcntl(fd, F_GETFL) & O_ACCMODE;
}

TEST(KeepStandardDescriptors, OpensNullOnEachClosedOneAndLeavesTheOthers) {
  struct stat null_info {};
  ASSERT_EQ(stat("/dev/null", &null_info), 0);
  // Which of 0, 1, 2 are closed before the call; the open ones are a pipe.
  const std::vector<std::array<bool, 3>> cases = {
      {true, false, false}, {false, true, false},  {false, false, true},
      {true, true, true},   {false, false, false},
  };
  for (const auto& closed : cases) {
    const int status = in_child([&] {
      int ends[2];
      if (pipe(ends) != 0) return 1;
      struct stat pipe_info {};
      if (fstat(ends[1], &pipe_info) != 0) return 2;
      for (int fd = 0; fd < 3; ++fd) {
        if (closed[fd] ? close(fd) != 0 : dup2(ends[1], fd) != fd) return 3;
      }
      if (ends[0] > 2) (void)close(ends[0]);
      if (ends[1] > 2) (void)close(ends[1]);
      if (!keep_standard_descriptors()) return 4;
      for (int fd = 0; fd < 3; ++fd) {
        if (!closed[fd]) {
          if (!same_inode(fd, pipe_info)) return 10 + fd;
          continue;
        }
        if (!same_inode(fd, null_info)) return 20 + fd;
        if (access_mode(fd) != (fd == 0 ? O_RDONLY : O_WRONLY)) return 30 + fd;
      }
      // The next file opened takes a descriptor past the standard three.
      const int next = open("/dev/null", O_RDONLY);
      return next > 2 ? 0 : 40;
    });
    EXPECT_EQ(status, 0) << "closed 0/1/2: " << closed[0] << closed[1] << closed[2];
  }
}

TEST(KeepStandardDescriptors, FailsWhenNullCannotBeOpened) {
  // With room for two descriptors only, /dev/null cannot be opened as 2.
  const int status = in_child([] {
    const struct rlimit two = {2, 2};
    if (setrlimit(RLIMIT_NOFILE, &two) != 0) return 1;
    if (close(STDERR_FILENO) != 0) return 2;
    return keep_standard_descriptors() ? 3 : 0;
  });
  EXPECT_EQ(status, 0);
}

TEST(WriteCounted, CountsWhatReachedTheFileBeforeAFailure) {
  // A file size limit of 60 bytes lets 60 of 100 bytes through.
  char name[] = "/tmp/fileio-test-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  const int status = in_child([fd] {
    if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR) return 1;
    const struct rlimit sixty = {60, 60};
    if (setrlimit(RLIMIT_FSIZE, &sixty) != 0) return 2;
    const std::vector<uint8_t> bytes(100, 'x');
    if (write_counted(fd, bytes) != 60 || errno != EFBIG) return 3;
    if (write_all(fd, std::span<const uint8_t>(bytes).first(10))) return 4;
    if (write_counted(fd, {}) != 0) return 5;
    return 0;
  });
  struct stat info {};
  EXPECT_EQ(fstat(fd, &info), 0);
  EXPECT_EQ(info.st_size, 60);
  EXPECT_EQ(close(fd), 0);
  EXPECT_EQ(unlink(name), 0);
  EXPECT_EQ(status, 0);

  // With no limit, every byte is written and counted.
  const int pipe_status = in_child([] {
    int ends[2];
    if (pipe(ends) != 0) return 1;
    const std::vector<uint8_t> bytes(1000, 'y');
    if (write_counted(ends[1], bytes) != bytes.size()) return 2;
    std::vector<uint8_t> back(1000);
    return read_some(ends[0], back) == 1000 && back == bytes ? 0 : 3;
  });
  EXPECT_EQ(pipe_status, 0);
}

}  // namespace
