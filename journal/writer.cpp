#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "cli/options.h"
#include "fileio/fileio.h"
#include "journal/format.h"
#include "journal/journal.h"

static_assert(sizeof(off_t) == 8, "journal offsets past 2 GiB need a 64-bit off_t");

namespace {

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The journal's records go out this many changes of a batch at a time, so
// that their text never needs much memory.
constexpr size_t journal_slice = 4096;

// The most text of records kept before it is written.
constexpr size_t journal_text = 256 * 1024;

// Makes the entry of the newly created journal `name` (open on `fd`) durable
// by syncing its folder; where the folder cannot be opened or synced, by
// syncing the whole file system that holds the journal. False, errno set,
// when neither can be done.
bool sync_folder_of(const std::string& name, int fd) {
  const size_t slash = name.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : name.substr(0, slash));
  const int folder_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd >= 0) {
    const bool synced = fsync(folder_fd) == 0;
    // Only read: its close loses nothing.
    close(folder_fd);
    if (synced) return true;
  }
  return syncfs(fd) == 0;
}

// 64 random bits for the journal's nonce. Where the kernel gives none, the
// time and the process make a value that differs from one journal to the
// next, which is all the nonce must do.
uint64_t draw_nonce() {
  uint64_t nonce = 0;
  if (getrandom(&nonce, sizeof nonce, 0) == static_cast<ssize_t>(sizeof nonce)) return nonce;
  timespec now{};
  static_cast<void>(clock_gettime(CLOCK_REALTIME, &now));
  return (static_cast<uint64_t>(now.tv_sec) << 32) ^ static_cast<uint64_t>(now.tv_nsec) ^
         (static_cast<uint64_t>(getpid()) << 48);
}

// Writes `text` to the journal; on failure notes it (journal.error).
bool write_text(Journal& journal, const std::string& text) {
  if (write_all(journal.fd, bytes_of(text))) return true;
  journal.error = errno;
  return false;
}

}  // namespace

struct JournalSyncer {
  std::mutex mutex;
  std::condition_variable changed;
  bool asked = false;  // a sync is asked for or running
  bool quit = false;
  int result = 0;  // errno of the last sync that failed, until it is taken
  std::thread thread;

  JournalSyncer() = default;
  JournalSyncer(const JournalSyncer&) = delete;
  JournalSyncer& operator=(const JournalSyncer&) = delete;
  // Lets a sync asked for end, then joins the thread.
  ~JournalSyncer() {
    {
      const std::lock_guard lock(mutex);
      quit = true;
    }
    changed.notify_all();
    if (thread.joinable()) thread.join();
  }
};

Journal::Journal() = default;
Journal::~Journal() = default;

namespace {

void sync_loop(JournalSyncer& syncer, int fd) {
  std::unique_lock lock(syncer.mutex);
  for (;;) {
    syncer.changed.wait(lock, [&syncer] { return syncer.asked || syncer.quit; });
    if (!syncer.asked) return;
    lock.unlock();
    const int result = fdatasync(fd) == 0 ? 0 : errno;
    lock.lock();
    if (result != 0 && syncer.result == 0) syncer.result = result;
    syncer.asked = false;
    syncer.changed.notify_all();
  }
}

// Starts the journal's sync thread with every signal blocked in it, so that
// the programs' handlers run on the scan's thread. False when it cannot be
// started: the syncs are then made where they are asked for.
bool start_syncer(Journal& journal) {
  if (journal.syncer != nullptr) return true;
  std::unique_ptr<JournalSyncer> syncer;
  try {
    syncer = std::make_unique<JournalSyncer>();
  } catch (const std::bad_alloc&) {
    return false;  // the syncs are made where they are asked for
  }
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  if (pthread_sigmask(SIG_BLOCK, &all, &before) != 0) return false;
  bool started = true;
  try {
    syncer->thread = std::thread(sync_loop, std::ref(*syncer), journal.fd);
  } catch (const std::system_error&) {
    started = false;
  }
  // Only the mask as it was: a failure here cannot leave it otherwise.
  static_cast<void>(pthread_sigmask(SIG_SETMASK, &before, nullptr));
  if (started) journal.syncer = std::move(syncer);
  return started;
}

// Waits until the batch taken last is durable. False when its sync, or any
// earlier write or sync, failed (journal.error).
bool journal_durable(void* context) {
  Journal& journal = *static_cast<Journal*>(context);
  if (journal.syncer != nullptr) {
    JournalSyncer& syncer = *journal.syncer;
    std::unique_lock lock(syncer.mutex);
    syncer.changed.wait(lock, [&syncer] { return !syncer.asked; });
    if (syncer.result != 0 && journal.error == 0) journal.error = syncer.result;
    syncer.result = 0;
  }
  return journal.error == 0;
}

bool journal_take(void* context, std::span<const ScanChange> changes) {
  Journal& journal = *static_cast<Journal*>(context);
  // A batch before this one whose sync has not been waited for: its lines
  // come first in the journal either way, but its failure refuses this one.
  if (!journal_durable(context)) return false;
  // The records are formatted a slice of the batch at a time and written
  // once their text fills journal_text; the commit goes out in the write of
  // the last of them. One sync makes them all durable.
  journal.lines.clear();
  uint32_t crc = nonce_crc(journal.nonce);
  uint64_t length = 0;
  for (size_t from = 0; from < changes.size(); from += journal_slice) {
    const size_t before = journal.lines.size();
    append_runs(changes.subspan(from, std::min(journal_slice, changes.size() - from)),
                journal.lines);
    length += journal.lines.size() - before;
    crc = crc_over(crc, std::string_view(journal.lines).substr(before));
    const bool last = from + journal_slice >= changes.size();
    if (last && length > 0) append_commit(journal.lines, journal.commits + 1, length, crc);
    if ((last || journal.lines.size() >= journal_text) && !journal.lines.empty()) {
      if (!write_text(journal, journal.lines)) return false;
      journal.lines.clear();
    }
  }
  if (length == 0) return true;
  ++journal.commits;
  if (start_syncer(journal)) {
    {
      const std::lock_guard lock(journal.syncer->mutex);
      journal.syncer->asked = true;
    }
    journal.syncer->changed.notify_all();
    return true;
  }
  if (fdatasync(journal.fd) != 0) {
    journal.error = errno;
    return false;
  }
  return true;
}

// The header of the file open on `file_fd`, named `file_name`, with its
// identity and state now. False after printing why not ("PROGRAM: FILE:
// why": a FIFO has no size to record).
bool file_header(std::string_view program, int file_fd, std::string_view file_name, uint64_t nonce,
                 JournalHeader& header, struct stat& file_status) {
  const off_t size = fstat(file_fd, &file_status) == 0 ? lseek(file_fd, 0, SEEK_END) : -1;
  if (size < 0) {
    print_message(program, {file_name, ": ", std::strerror(errno)});
    return false;
  }
  header.version = 2;
  header.nonce = nonce;
  header.device = static_cast<uint64_t>(file_status.st_dev);
  header.inode = static_cast<uint64_t>(file_status.st_ino);
  header.size = size;
  header.mtime_sec = file_status.st_mtim.tv_sec;
  header.mtime_nsec = file_status.st_mtim.tv_nsec;
  header.name = file_name;
  return true;
}

// A descriptor of the patched file of the journal's own, for the end of
// the run: the scan closes the one it is given. False with errno set.
bool keep_file(Journal& journal, int file_fd) {
  journal.file_fd = fcntl(file_fd, F_DUPFD_CLOEXEC, 3);
  return journal.file_fd >= 0;
}

}  // namespace

bool journal_create(Journal& journal, std::string_view program, const char* name, int file_fd,
                    std::string_view file_name) {
  journal.program = program;
  journal.name = name;
  journal.error = 0;
  JournalHeader header;
  struct stat file_status {};
  if (!file_header(program, file_fd, file_name, draw_nonce(), header, file_status)) return false;
  const auto refused = [&journal](int failure) {
    journal.error = failure;
    return false;
  };
  // Everything the journal's creation and end need is allocated first: an
  // allocation that fails leaves no journal behind.
  std::string text;
  append_header(text, header);
  journal.nonce = header.nonce;
  journal.commits = 0;
  journal.lines.reserve(256);
  // O_EXCL refuses any existing name, a symbolic link to the file among them,
  // so a journal that is created is a new file and never the one patched.
  journal.fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
  if (journal.fd < 0) {
    const int failure = errno;
    struct stat log_status {};
    if (failure == EEXIST && stat(name, &log_status) == 0 && same_file(log_status, file_status)) {
      print_message(program, {name, ": is the file to patch; the journal must be a new file"});
    } else {
      print_message(program, {name, ": ", std::strerror(failure)});
    }
    return refused(failure);
  }
  struct stat log_status {};
  bool ready = fstat(journal.fd, &log_status) == 0;
  if (ready && same_file(log_status, file_status)) {
    errno = EEXIST;
    ready = false;
  }
  ready = ready && write_all(journal.fd, bytes_of(text)) && fdatasync(journal.fd) == 0 &&
          sync_folder_of(journal.name, journal.fd);
  ready = ready && keep_file(journal, file_fd);
  if (ready) return true;
  const int failure = errno;
  close(journal.fd);
  journal.fd = -1;
  unlink(name);
  print_message(program, {name, ": ", std::strerror(failure)});
  return refused(failure);
}

ScanSink journal_sink(Journal& journal) {
  return ScanSink{journal_take, &journal, journal_durable};
}

bool journal_end(Journal& journal) {
  if (!journal_durable(&journal) || journal.fd < 0) return false;
  JournalEnd end;
  end.sequence = journal.commits;
  if (journal.file_fd >= 0) {
    struct stat status {};
    if (fsync(journal.file_fd) != 0 || fstat(journal.file_fd, &status) != 0) {
      print_message(journal.program,
                    {"cannot make the patched file durable: ", std::strerror(errno)});
      return false;
    }
    end.size = status.st_size;
    end.mtime_sec = status.st_mtim.tv_sec;
    end.mtime_nsec = status.st_mtim.tv_nsec;
  }
  journal.lines.clear();
  append_end(journal.lines, end, nonce_crc(journal.nonce));
  if (!write_text(journal, journal.lines)) return false;
  if (fdatasync(journal.fd) != 0) {
    journal.error = errno;
    return false;
  }
  if (journal.file_fd >= 0) {
    // Its sync and status are taken; its close lets the file's lock go.
    close(journal.file_fd);
    journal.file_fd = -1;
  }
  return true;
}

bool journal_next_file(Journal& journal, int file_fd, std::string_view file_name) {
  if (!journal_durable(&journal) || journal.fd < 0) return false;
  JournalHeader header;
  struct stat file_status {};
  struct stat log_status {};
  if (!file_header(journal.program, file_fd, file_name, journal.nonce, header, file_status))
    return false;
  if (fstat(journal.fd, &log_status) == 0 && same_file(log_status, file_status)) {
    print_message(journal.program, {file_name, ": is the journal (--undo-log)"});
    return false;
  }
  if (journal.file_fd >= 0) {
    // Kept only for the end record of the file before: nothing to lose.
    close(journal.file_fd);
    journal.file_fd = -1;
  }
  journal.lines.clear();
  append_header(journal.lines, header);
  journal.commits = 0;
  if (!write_text(journal, journal.lines)) return false;
  if (fdatasync(journal.fd) != 0 || !keep_file(journal, file_fd)) {
    journal.error = errno;
    return false;
  }
  return true;
}

bool journal_close(Journal& journal) {
  // A sync still running ends first; its failure is the journal's.
  static_cast<void>(journal_durable(&journal));
  journal.syncer.reset();
  if (journal.file_fd >= 0) {
    // Only kept for its sync and its status: nothing to lose at its close.
    close(journal.file_fd);
    journal.file_fd = -1;
  }
  if (journal.fd < 0) return journal.error == 0;
  bool closed = true;
  if (journal.error != 0) {
    print_message(journal.program, {journal.name, ": ", std::strerror(journal.error)});
    closed = false;
  }
  if (close(journal.fd) != 0 && closed) {
    print_message(journal.program, {journal.name, ": ", std::strerror(errno)});
    closed = false;
  }
  journal.fd = -1;
  return closed;
}
