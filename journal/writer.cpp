#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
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

// Makes the entry of a newly created `name` durable by syncing its folder. A
// folder that cannot be opened, or a file system that cannot sync one, leaves
// only the file's own data synced; any other failure is returned (errno set).
bool sync_folder_of(const std::string& name) {
  const size_t slash = name.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : name.substr(0, slash));
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return true;
  const bool synced = fsync(fd) == 0 || errno == EINVAL;
  const int saved = errno;
  close(fd);
  errno = saved;
  return synced;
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
  auto syncer = std::make_unique<JournalSyncer>();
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
  // The lines go out a slice of the batch at a time, so that their text
  // never needs much memory; one sync makes them all durable.
  bool written = false;
  for (size_t from = 0; from < changes.size(); from += journal_slice) {
    journal.lines.clear();
    append_journal_lines(changes.subspan(from, std::min(journal_slice, changes.size() - from)),
                         journal.lines);
    if (journal.lines.empty()) continue;
    if (!write_all(journal.fd, bytes_of(journal.lines))) {
      journal.error = errno;
      return false;
    }
    written = true;
  }
  if (!written) return true;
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

}  // namespace

bool journal_create(Journal& journal, std::string_view program, const char* name, int file_fd) {
  journal.program = program;
  journal.name = name;
  journal.error = 0;
  struct stat file_status {};
  if (fstat(file_fd, &file_status) != 0) {
    print_message(program, {"cannot examine the file to patch: ", std::strerror(errno)});
    return false;
  }
  const off_t size = lseek(file_fd, 0, SEEK_END);
  if (size < 0) {
    print_message(program, {"cannot find the size of the file to patch: ", std::strerror(errno)});
    return false;
  }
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
    return false;
  }
  std::string header(header_head);
  append_decimal(header, size);
  header += '\n';
  struct stat log_status {};
  bool ready = fstat(journal.fd, &log_status) == 0;
  if (ready && same_file(log_status, file_status)) {
    errno = EEXIST;
    ready = false;
  }
  ready = ready && write_all(journal.fd, bytes_of(header)) && fdatasync(journal.fd) == 0 &&
          sync_folder_of(journal.name);
  if (ready) return true;
  const int failure = errno;
  close(journal.fd);
  journal.fd = -1;
  unlink(name);
  print_message(program, {name, ": ", std::strerror(failure)});
  return false;
}

ScanSink journal_sink(Journal& journal) {
  return ScanSink{journal_take, &journal, journal_durable};
}

bool journal_close(Journal& journal) {
  // A sync still running ends first; its failure is the journal's.
  static_cast<void>(journal_durable(&journal));
  journal.syncer.reset();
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
