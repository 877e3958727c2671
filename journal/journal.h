// The undo journal: every change the scan makes, recorded in a new text file
// and made durable before the change reaches the file, and the way back.
//
// The journal is text. Its first line names the format and the size of the
// file patched:
//   patch-undo-journal 1 size 1048576
// Each further line records a run of consecutive changed bytes:
//   OFFSET OLD NEW
// OFFSET in decimal, OLD and NEW the bytes before and after as hex strings of
// equal length (two digits a byte, at most max_record_bytes bytes a line).
// Offsets grow from line to line and runs never overlap. A byte that a
// replacement leaves as it was is not recorded. A last line without its line
// break was being written when the run ended: its bytes never reached the file
// and it is ignored.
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
  std::string_view program;  // messages begin with it
  std::string name;          // LOG as given
  std::string lines;         // one batch's records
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
// the header with that file's size and makes it durable, the entry in its
// folder included. On failure prints "PROGRAM: LOG: why" on standard error,
// leaves no new LOG behind and returns false.
bool journal_create(Journal& journal, std::string_view program, const char* name, int file_fd);

// The sink that appends each batch's records to the journal with one write
// and makes them durable with one fdatasync before the batch may reach the
// file. The sync runs on a thread of the journal's own (every signal blocked
// in it), so the scan reads on meanwhile; `durable` waits for it. Where no
// thread can be started, `take` syncs itself. A failure refuses the batch and
// every later one (journal.error).
ScanSink journal_sink(Journal& journal);

// Prints the failure of a write or sync, if one happened, and closes the
// journal. False when either failed (the failure printed).
bool journal_close(Journal& journal);

// Restores the file `file` from the journal `log`: reads and checks the whole
// journal, checks that every recorded byte holds its new or its old value,
// then writes the old bytes back in reverse order, makes the file durable and
// prints on standard output the count of bytes that held their new value.
// Nothing is written when a check fails. Returns the exit status: 0, or 2
// with the reason on standard error.
int journal_undo(std::string_view program, const char* log, const char* file);
