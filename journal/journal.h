// The undo journal: every change the scan makes, recorded in a new text file
// and made durable before the change reaches the file, and the way back.
// The text of the journal, its checksummed commits and what a crash may
// leave of it are described in journal/format.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "journal/format.h"
#include "scan/scan.h"

// The thread that makes a journal's batches durable while the scan goes on.
struct JournalSyncer;

// An open journal being written.
struct Journal {
  int fd = -1;
  int file_fd = -1;          // a descriptor of the file patched, for the end record
  std::string_view program;  // messages begin with it
  std::string name;          // LOG as given
  std::string lines;         // records of a batch not yet written
  uint64_t nonce = 0;        // seeds every checksum of the journal
  uint64_t commits = 0;      // batches committed
  int error = 0;             // errno of the first failed write or sync
  // Started by the first batch; stopped and joined by journal_close or, on
  // any other way out, the destructor.
  std::unique_ptr<JournalSyncer> syncer;

  Journal();
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
};

// Creates LOG `name` as a new file (an existing name, a symbolic link
// included, is refused; so is LOG being the file open on `file_fd`), writes
// the header with that file's identity, size and modification time and
// makes it durable, the entry in its folder included (by a sync of the
// folder, or where that cannot be done of the whole file system). On failure
// prints "PROGRAM: LOG: why" on standard error, leaves no new LOG behind and
// returns false with journal.error set; a file that cannot be recorded (no
// size: a FIFO) is "PROGRAM: FILE: why" instead, with journal.error 0.
// `file_name`, the file's name as the run was given it, goes into the header
// (for an undo that names no file).
bool journal_create(Journal& journal, std::string_view program, const char* name, int file_fd,
                    std::string_view file_name = {});

// Begins the section of the next file of a run over several files, open on
// `file_fd` and named `file_name`, once what the journal took before is
// durable: its header written and made durable, with the journal's nonce.
// False when the journal failed before or fails now (journal.error, printed
// by journal_close), or after printing that the file is the journal itself
// (the journal stays good for the files after it).
bool journal_next_file(Journal& journal, int file_fd, std::string_view file_name);

// The sink that appends each batch's records and their commit to the
// journal and makes them durable with one fdatasync before the batch may
// reach the file. The sync runs on a thread of the journal's own (every
// signal blocked in it), so the scan reads on meanwhile; `durable` waits for
// it. Where no thread can be started, `take` syncs itself. A failure refuses
// the batch and every later one (journal.error). An allocation failure in
// `take` propagates; what it leaves in the journal has no commit and is
// never applied, and the batch never reaches the file.
ScanSink journal_sink(Journal& journal);

// For a scan that ended without a fault (to its end or by a stop): makes the
// file patched durable, then writes the end record (the file's size and
// modification time now) and makes it durable. False when any of it failed:
// a failure of the file is printed here, one of the journal by
// journal_close.
bool journal_end(Journal& journal);

// Prints the failure of a write or sync, if one happened, and closes the
// journal. False when either failed (the failure printed).
bool journal_close(Journal& journal);

// Restores the file `file` from the journal `log` (version 1 or 2) and
// prints on standard output the count of bytes restored (those that held
// their new value). The journal is checked whole first; the records up to
// its last valid commit are applied, a torn tail after it ignored. Nothing
// is written, status 2 and the reason on standard error, when the journal is
// damaged, when it was made for another file, when its run ended and the
// file changed since (a later run not undone first), when the file's size
// differs from the one the run left, or when a recorded byte holds neither
// its new nor its old value. Otherwise the old bytes go back, the file's
// modification time becomes the one before the run, and the file is made
// durable before the count is printed.
//
// With `force` the file need not be the one, nor unchanged: each recorded
// byte inside the file that holds its new value gets its old one, the others
// are left, and the counts of each are printed on standard error. The
// modification time is set back only where every recorded byte then holds
// its old value in a file of the size before the run.
//
// Memory stays near 1.2 MiB of buffers whatever the journal's size: the
// journal is read three times (checked, the file checked, the file
// restored). A journal that cannot be read at will (a pipe) is first copied
// into an unlinked temporary file in TMPDIR (or /tmp). Returns the exit
// status: 0, or 2 with the reason on standard error.
int journal_undo(std::string_view program, const char* log, const char* file, bool force = false);

// How undo locks a file it opens to restore (nothing is taken when `take`
// is nullptr): false after printing why the file cannot be restored now.
struct FileLock {
  bool (*take)(std::string_view program, const char* file, int fd) = nullptr;
};

// journal_undo for a journal of one or several files (a section each):
// with one of `files`, as above for a journal of one; otherwise the files
// of `files`, or with none every file the journal names, each opened once
// and locked with `lock`, a section matching the file of its identity (with
// --force, or when no file is named, of its name). Every file named must be
// in the journal. The newest section of each file is checked, as above,
// before anything is written; then the sections are undone newest first
// and the count of each file restored printed ("FILE:COUNT" where there are
// several). Returns the exit status.
int journal_undo(std::string_view program, const char* log, std::span<const std::string_view> files,
                 bool force, const FileLock& lock);
