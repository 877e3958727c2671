#include "fileio/fileio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs `body` in a forked child and returns its exit status: 0 when every
// check in it held, otherwise the number of the first check that failed.
// A child is needed because the checks close standard descriptors and set
// limits of the whole process. A child still running after 30 seconds is
// killed (128 + SIGKILL): a write that should have given up did not.
template <typename Body>
int in_child(Body body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  if (pid < 0) return -1;
  int status = 0;
  constexpr int ticks = 3000;  // of 10 ms
  for (int tick = 0;; ++tick) {
    if (tick == ticks) kill(pid, SIGKILL);
    const pid_t ended = waitpid(pid, &status, tick < ticks ? WNOHANG : 0);
    if (ended == pid) break;
    if (ended < 0) return -1;
    usleep(10'000);
  }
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

// Set by on_alarm, the handler of SIGALRM in the tests of stopped writes.
volatile std::sig_atomic_t alarm_stop = 0;

extern "C" void on_alarm(int) {
  alarm_stop = SIGALRM;
}

// A pipe of one page in the child: returns false when it cannot be made.
bool small_pipe(std::array<int, 2>& ends) {
  return pipe(ends.data()) == 0 && fcntl(ends[1], F_SETPIPE_SZ, 4096) == 4096;
}

// Fills the pipe whose write end is `fd` (made non-blocking for that).
bool fill(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  const std::vector<uint8_t> bytes(4096, 'f');
  while (write(fd, bytes.data(), bytes.size()) > 0) {
  }
  return errno == EAGAIN && fcntl(fd, F_SETFL, flags) == 0;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(WriteAllUntilStopped, GivesUpOnAnOutputThatTakesNothingOnceStopped) {
  // A stop request interrupts a write blocked on a full pipe (the handler
  // has no SA_RESTART). A stop that came before the call lets the output
  // take what it has room for, a piece at a time, and then gives it its
  // grace and no more: an empty one-page pipe nobody reads gets one page.
  for (const bool before : {false, true}) {
    const int status = in_child([before] {
      std::array<int, 2> ends{};
      if (!small_pipe(ends) || (!before && !fill(ends[1]))) return 1;
      struct sigaction action {};
      action.sa_handler = on_alarm;
      sigemptyset(&action.sa_mask);
      if (sigaction(SIGALRM, &action, nullptr) != 0) return 2;
      alarm_stop = before ? SIGALRM : 0;
      if (!before) {
        const struct itimerval soon = {{0, 0}, {0, 50'000}};
        if (setitimer(ITIMER_REAL, &soon, nullptr) != 0) return 3;
      }
      const std::vector<uint8_t> bytes(1 << 16, 'x');
      const auto start = std::chrono::steady_clock::now();
      if (write_all_until_stopped(ends[1], bytes, alarm_stop, 200)) return 4;
      if (errno != EINTR) return 5;
      // The grace, with room for a slow machine; a write that waited for a
      // reader would never return at all (the child is killed).
      if (seconds_since(start) > 5.0) return 6;
      int queued = 0;
      if (ioctl(ends[0], FIONREAD, &queued) != 0) return 7;
      return queued == 4096 ? 0 : 8;
    });
    EXPECT_EQ(status, 0) << "stop before the call: " << before;
  }
}

TEST(WriteAllUntilStopped, KeepsWritingWhileTheOutputTakesPieces) {
  // Stopped from the start, into a one-page pipe that a reader drains a page
  // every 50 ms: 64 KiB need well over the 200 ms grace in all, but each
  // piece goes in within it.
  const int status = in_child([] {
    std::array<int, 2> ends{};
    if (!small_pipe(ends)) return 1;
    alarm_stop = SIGALRM;
    std::vector<uint8_t> bytes(1 << 16);
    for (size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> got;
    std::thread reader([&got, fd = ends[0]] {
      std::array<uint8_t, 4096> page{};
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const ssize_t n = read_some(fd, page);
        if (n <= 0) return;
        got.insert(got.end(), page.begin(), page.begin() + n);
      }
    });
    const bool written = write_all_until_stopped(ends[1], bytes, alarm_stop, 200);
    (void)close(ends[1]);
    reader.join();
    if (!written) return 2;
    return got == bytes ? 0 : 3;
  });
  EXPECT_EQ(status, 0);
}

TEST(OpenExisting, LeavesNoNonBlockingFlagOnAFifo) {
  // The open itself does not wait for a writer, but reads must: a journal
  // read from a pipe that is slow to fill is waited for, not refused with
  // EAGAIN.
  const std::string name =
      std::string(testing::TempDir()) + "fileio-test-fifo-" + std::to_string(getpid());
  ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
  for (const bool read_only : {true, false}) {
    const int fd = open_existing(name.c_str(), read_only);
    ASSERT_GE(fd, 0) << "read only: " << read_only;
    const int flags = fcntl(fd, F_GETFL);
    EXPECT_EQ(flags & O_NONBLOCK, 0) << "read only: " << read_only;
    EXPECT_EQ(flags & O_ACCMODE, read_only ? O_RDONLY : O_RDWR);
    EXPECT_EQ(close(fd), 0);
  }
  EXPECT_EQ(unlink(name.c_str()), 0);
}

TEST(ReadToEnd, TakesUpToTheLimitCountingWhatTheTextHeld) {
  // Sizes past one 64 KiB piece, so that the limit falls inside a later
  // piece; the text may hold bytes already, which count towards the limit.
  struct Case {
    const char* name;
    size_t held;
    size_t size;
    size_t limit;
    bool read;
  };
  const std::vector<Case> cases = {
      {"the limit exactly", 0, 200'000, 200'000, true},
      {"one byte past the limit", 0, 200'001, 200'000, false},
      {"with bytes held, the limit exactly", 3, 199'997, 200'000, true},
      {"with bytes held, one byte past it", 3, 199'998, 200'000, false},
      {"an empty file at a limit of 0", 0, 0, 0, true},
      {"one byte at a limit of 0", 0, 1, 0, false},
  };
  for (const Case& c : cases) {
    char name[] = "/tmp/fileio-test-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    std::string content(c.size, '\0');
    for (size_t i = 0; i < content.size(); ++i)
      content[i] = static_cast<char>(i * 7 + i / 251);
    ASSERT_TRUE(
        write_all(fd, std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size())));
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    const std::string held(c.held, 'h');
    std::string text = held;
    errno = 0;
    const bool read = read_to_end(fd, text, c.limit);
    const int error = errno;
    EXPECT_EQ(read, c.read) << c.name;
    if (c.read)
      EXPECT_EQ(text, held + content) << c.name;
    else
      EXPECT_EQ(error, EFBIG) << c.name;
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(unlink(name), 0);
  }
}

TEST(ReadToEnd, AFailedReadIsNoEnd) {
  const int fd = open(testing::TempDir().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  std::string text;
  errno = 0;
  EXPECT_FALSE(read_to_end(fd, text, 1000));
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(close(fd), 0);
}

TEST(OpenExisting, RefusesAFolderAndGivesTheStatusOfWhatItOpened) {
  // A regular file and a character device are opened, blocking as usual,
  // with their own status; a folder is refused, EISDIR, and the status left
  // as it was.
  char file[] = "/tmp/fileio-test-XXXXXX";
  const int made = mkstemp(file);
  ASSERT_GE(made, 0);
  ASSERT_TRUE(
      write_all(made, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("abc"), 3)));
  ASSERT_EQ(close(made), 0);
  const std::string folder = testing::TempDir();
  for (const char* name : {static_cast<const char*>(file), "/dev/null", folder.c_str()}) {
    struct stat expected {};
    ASSERT_EQ(stat(name, &expected), 0) << name;
    for (const bool read_only : {true, false}) {
      struct stat status {};
      status.st_ino = 1;
      errno = 0;
      const int fd = open_existing(name, read_only, &status);
      if (S_ISDIR(expected.st_mode)) {
        EXPECT_EQ(fd, -1) << name;
        EXPECT_EQ(errno, EISDIR) << name;
        EXPECT_EQ(status.st_ino, 1u) << name;
        if (fd >= 0) (void)close(fd);
        continue;
      }
      ASSERT_GE(fd, 0) << name << ", read only: " << read_only;
      EXPECT_TRUE(same_file(status, expected)) << name;
      EXPECT_EQ(status.st_size, expected.st_size) << name;
      // A regular file's reads and writes never wait, flag or not.
      if (!S_ISREG(expected.st_mode)) {
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << name;
      }
      EXPECT_EQ(close(fd), 0);
    }
  }
  EXPECT_EQ(unlink(file), 0);
}

TEST(SameFile, TheDeviceAndTheInodeBothCount) {
  // The same inode number on another file system is another file.
  struct Case {
    dev_t dev;
    ino_t ino;
    bool same;
  };
  struct stat one {};
  one.st_dev = 8;
  one.st_ino = 12;
  for (const Case c : {Case{8, 12, true}, Case{9, 12, false}, Case{8, 13, false}}) {
    struct stat two {};
    two.st_dev = c.dev;
    two.st_ino = c.ino;
    EXPECT_EQ(same_file(one, two), c.same) << c.dev << ':' << c.ino;
  }
}

// Set by on_interrupt, the handler of SIGUSR1 in the tests of interrupted
// calls. It is installed without SA_RESTART, so that a call blocked when it
// runs ends with EINTR.
volatile std::sig_atomic_t interrupted = 0;

extern "C" void on_interrupt(int) {
  interrupted = 1;
}

// Whether thread `tid` of this process sleeps in the system call `call`:
// the kernel names the call of a thread only while it is off the processor.
bool sleeps_in_call(pid_t tid, long call) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return file >> number && number == call;
}

// In a child: runs `blocked` on this thread while a second one waits until
// this one sleeps in the system call `call`, interrupts it with SIGUSR1 and,
// once the handler has run, runs `release`, which gives the blocked call
// what it waits for. False when the interrupt never came.
template <typename Blocked, typename Release>
bool interrupted_while_blocked(long call, Blocked blocked, Release release) {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGUSR1, &action, nullptr) != 0) return false;
  interrupted = 0;
  const auto tid = static_cast<pid_t>(syscall(SYS_gettid));
  const pthread_t self = pthread_self();
  std::thread helper([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!sleeps_in_call(tid, call) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (pthread_kill(self, SIGUSR1) == 0) {
      while (interrupted == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    }
    release();
  });
  blocked();
  helper.join();
  return interrupted != 0;
}

// Reads `fd` to its end.
std::vector<uint8_t> drain(int fd) {
  std::vector<uint8_t> got;
  for (;;) {
    const size_t had = got.size();
    got.resize(had + 4096);
    const ssize_t n = read_some(fd, std::span(got).subspan(had));
    got.resize(had + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n <= 0) return got;
  }
}

TEST(InterruptedCalls, AReadOrAWriteThatASignalInterruptsGoesOn) {
  // Each call blocks on a pipe until a signal whose handler has no
  // SA_RESTART interrupts it (EINTR); then the pipe is given what the call
  // waits for, and the call must end as if nothing had come between.
  const int read_status = in_child([] {
    std::array<int, 2> ends{};
    if (pipe(ends.data()) != 0) return 1;
    std::array<uint8_t, 16> buffer{};
    ssize_t got = 0;
    const bool signalled = interrupted_while_blocked(
        SYS_read, [&] { got = read_some(ends[0], buffer); },
        [&] { (void)write(ends[1], "Hello", 5); });
    if (!signalled) return 2;
    return got == 5 && std::memcmp(buffer.data(), "Hello", 5) == 0 ? 0 : 3;
  });
  EXPECT_EQ(read_status, 0) << "read_some";

  // A full pipe: the write blocks before it has put anything.
  for (const bool stoppable : {false, true}) {
    const int write_status = in_child([stoppable] {
      std::array<int, 2> ends{};
      if (!small_pipe(ends) || !fill(ends[1])) return 1;
      std::vector<uint8_t> bytes(1 << 16);
      for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + i / 4099);
      bool written = false;
      std::vector<uint8_t> got;
      const bool signalled = interrupted_while_blocked(
          SYS_write,
          [&] {
            // Stopped by the signal, the write still goes on while the
            // output takes each piece within the grace.
            written = stoppable ? write_all_until_stopped(ends[1], bytes, interrupted, 10'000)
                                : write_all(ends[1], bytes);
            (void)close(ends[1]);
          },
          [&] { got = drain(ends[0]); });
      if (!signalled) return 2;
      if (!written) return 3;
      std::vector<uint8_t> expected(4096 + bytes.size(), 'f');
      std::copy(bytes.begin(), bytes.end(), expected.begin() + 4096);
      return got == expected ? 0 : 4;
    });
    EXPECT_EQ(write_status, 0) << (stoppable ? "write_all_until_stopped" : "write_all");
  }
}

}  // namespace
