// Reading a journal from its descriptor: the check of the whole journal in
// one pass, and the records that the check accepted, read again in order.
// Memory stays the same whatever the journal's size.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "journal/format.h"

// What the check of a journal found.
struct JournalFacts {
  JournalHeader header;
  int64_t records_from = 0;  // journal position after the header line
  int64_t records_end = 0;   // where the records to apply end (the last valid commit)
  uint64_t commits = 0;      // valid commits (version 2)
  bool ended = false;        // an end record follows the last commit
  JournalEnd end;
  int64_t next_section = -1;  // where the next file's header begins, or -1
  uint64_t next_line = 0;     // its line number
};

enum class JournalFault : uint8_t {
  none,
  not_a_journal,  // the first line is no header
  bad_record,     // a line (JournalCheck::line) that the journal cannot hold
  damaged,        // a bad line with a whole commit or end record after it
  read_error,     // JournalCheck::error
};

struct JournalCheck {
  JournalFault fault = JournalFault::none;
  uint64_t line = 0;  // 1 for the header
  int error = 0;
};

// Reads the journal open on `fd` (it must allow pread) from its start and
// checks every line: the records and commits of version 2 up to the last
// valid commit, the torn tail after it (nothing of it whole), and an end
// record; of version 1 every whole line. Fills `facts` when it returns none.
// In a journal of several files the check of one file's section ends at
// the next one's header (a header with the same nonce after a whole batch
// or an end record: facts.next_section). The check of a section begins at
// `from`, the line numbered `line` (1 for the journal's first).
JournalCheck check_journal(int fd, JournalFacts& facts, int64_t from = 0, uint64_t line = 1);

// Calls `visit(context, run)` for each record that `facts` covers, in the
// journal's order, reading it again from `fd`. Stops and returns false when
// `visit` does; also when the journal no longer reads as it did (errno
// EIO) or a read fails (errno set).
bool for_each_run(int fd, const JournalFacts& facts,
                  bool (*visit)(void* context, const JournalRun& run), void* context);
