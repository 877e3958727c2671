// What a crash can leave after the last commit of a journal (undone up to
// that commit), and damage before it (refused, nothing written).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "journal/journal.h"
#include "journal/reader.h"

#include "unit/scratch.h"

namespace {

// Ten bytes from `from` that become 'B'.
std::vector<ScanChange> batch_at(int64_t from) {
  std::vector<ScanChange> changes;
  for (int64_t offset = from; offset < from + 10; ++offset)
    changes.push_back({offset, 'A', 'B'});
  return changes;
}

// Where line `number` (from 1) of `journal` begins.
size_t line_start(const std::string& journal, int number) {
  size_t at = 0;
  for (int line = 1; line < number; ++line)
    at = journal.find('\n', at) + 1;
  return at;
}

// A journaled run over a file of 300 'A's: three batches journaled and
// written, ended or cut short. Returns the journal's nonce.
uint64_t journaled_run(const std::string& file, const std::string& log, bool ended) {
  put(file, std::string(300, 'A'));
  const int fd = open(file.c_str(), O_RDWR);
  EXPECT_GE(fd, 0);
  Journal journal;
  EXPECT_TRUE(journal_create(journal, "prog", log.c_str(), fd));
  const ScanSink sink = journal_sink(journal);
  for (const int64_t from : {0, 100, 200}) {
    const std::vector<ScanChange> changes = batch_at(from);
    EXPECT_TRUE(sink.take(sink.context, changes));
    EXPECT_TRUE(sink.durable(sink.context));
    for (const ScanChange& change : changes)
      EXPECT_EQ(pwrite(fd, &change.after, 1, change.offset), 1);
  }
  if (ended) {
    EXPECT_TRUE(journal_end(journal));
  }
  EXPECT_TRUE(journal_close(journal));
  close(fd);
  return journal.nonce;
}

// The text of a fourth batch of the journal with `nonce`, its commit included.
std::string fourth_batch(uint64_t nonce) {
  std::string text;
  append_runs(batch_at(250), text);
  append_commit(text, 4, text.size(), crc_over(nonce_crc(nonce), text));
  return text;
}

struct Undone {
  int status = 0;
  std::string out;
  std::string err;
};

Undone undo(const std::string& log, const std::string& file) {
  Undone done;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  done.status = journal_undo("prog", log.c_str(), file.c_str());
  done.out = testing::internal::GetCapturedStdout();
  done.err = testing::internal::GetCapturedStderr();
  return done;
}

// A run cut short while its fourth batch was being written: whatever that
// batch left in the journal, it never reached the file, and undo restores
// the three before it.
TEST(JournalTail, WhatFollowsTheLastCommitIsIgnored) {
  struct Case {
    const char* name;
    std::string (*tail)(uint64_t nonce);
  };
  const std::vector<Case> cases = {
      {"zeros", [](uint64_t) { return std::string(8192, '\0'); }},
      {"garbage", [](uint64_t) { return std::string("\x01\xFFq 7 c 9 9\nc 4 12 0000\n\xEE", 25); }},
      {"records without their commit",
       [](uint64_t nonce) {
         const std::string batch = fourth_batch(nonce);
         return batch.substr(0, batch.find('c'));
       }},
      {"half a line", [](uint64_t) { return std::string("250 10 1 4"); }},
      {"a commit whose records never landed",
       [](uint64_t nonce) {
         std::string batch = fourth_batch(nonce);
         std::fill_n(batch.begin(), 6, '\0');
         return batch;
       }},
      {"a commit that does not check out",
       [](uint64_t nonce) {
         std::string batch = fourth_batch(nonce);
         batch[batch.size() - 2] = batch[batch.size() - 2] == '0' ? '1' : '0';
         return batch;
       }},
      {"the batch of another journal", [](uint64_t nonce) { return fourth_batch(nonce + 1); }},
  };
  for (const Case& c : cases) {
    Scratch scratch;
    const std::string file = scratch.at("FILE");
    const std::string log = scratch.at("LOG");
    const uint64_t nonce = journaled_run(file, log, false);
    const std::string whole = get(log);
    put(log, whole + c.tail(nonce));
    const int fd = open(log.c_str(), O_RDONLY);
    JournalFacts facts;
    EXPECT_EQ(check_journal(fd, facts).fault, JournalFault::none) << c.name;
    close(fd);
    EXPECT_EQ(facts.commits, 3U) << c.name;
    EXPECT_EQ(facts.records_end, static_cast<int64_t>(whole.size())) << c.name;
    const Undone done = undo(log, file);
    EXPECT_EQ(done.err, "") << c.name;
    EXPECT_EQ(done.out, "30\n") << c.name;
    EXPECT_EQ(get(file), std::string(300, 'A')) << c.name;
  }
  // The fourth batch whole: it counts (here it never reached the file, so
  // its bytes hold their old value and are left).
  Scratch scratch;
  const uint64_t nonce = journaled_run(scratch.at("FILE"), scratch.at("LOG"), false);
  put(scratch.at("LOG"), get(scratch.at("LOG")) + fourth_batch(nonce));
  const int fd = open(scratch.at("LOG").c_str(), O_RDONLY);
  JournalFacts facts;
  EXPECT_EQ(check_journal(fd, facts).fault, JournalFault::none);
  close(fd);
  EXPECT_EQ(facts.commits, 4U);
}

// Damage before the last commit, or after the end: refused, nothing written.
TEST(JournalTail, DamageBeforeTheLastCommitIsRefused) {
  struct Case {
    const char* name;
    bool ended;
    std::string (*damage)(const std::string& journal);
    std::string message;  // after "prog: LOG"
  };
  // Lines: 1 the header, 2 and 3 the first batch and its commit, 4 and 5
  // the second, 6 and 7 the third, 8 the end.
  const std::string damaged =
      ": not a valid record of this journal, and whole records follow it: the journal is "
      "damaged; nothing restored\n";
  const std::vector<Case> cases = {
      {"a digit of a record changed", false,
       [](const std::string& journal) {
         std::string changed = journal;
         changed[line_start(journal, 4)] = '7';
         return changed;
       },
       ":4" + damaged},
      {"a commit lost", true,
       [](const std::string& journal) {
         const size_t from = line_start(journal, 5);
         return journal.substr(0, from) + journal.substr(line_start(journal, 6));
       },
       ":6" + damaged},
      {"a block of zeros", false,
       [](const std::string& journal) {
         std::string changed = journal;
         std::fill(changed.begin() + static_cast<ptrdiff_t>(line_start(journal, 2)),
                   changed.begin() + static_cast<ptrdiff_t>(line_start(journal, 4)), '\0');
         return changed;
       },
       ":2" + damaged},
      {"a line after the end", true,
       [](const std::string& journal) { return journal + "250 1 1 42 41\n"; },
       ":9: not a valid record of this journal\n"},
      {"the end damaged", true,
       [](const std::string& journal) {
         std::string changed = journal;
         changed[line_start(journal, 8) + 2] = '7';
         return changed;
       },
       ""},
  };
  for (const Case& c : cases) {
    Scratch scratch;
    const std::string file = scratch.at("FILE");
    const std::string log = scratch.at("LOG");
    journaled_run(file, log, c.ended);
    put(log, c.damage(get(log)));
    const std::string before = get(file);
    const Undone done = undo(log, file);
    if (c.message.empty()) {
      // A torn end is a run cut short: the bytes hold their new values.
      EXPECT_EQ(done.status, 0) << c.name << done.err;
      EXPECT_EQ(done.out, "30\n") << c.name;
      continue;
    }
    EXPECT_EQ(done.status, 2) << c.name;
    EXPECT_EQ(done.out, "") << c.name;
    EXPECT_EQ(done.err, "prog: " + log + c.message) << c.name;
    EXPECT_EQ(get(file), before) << c.name;
  }
}

// Records that go back or overlap are refused even where their commit
// checks out (a hand-made journal), and so is a record past the file.
TEST(JournalTail, RecordsOutOfOrderAreRefused) {
  struct Case {
    const char* name;
    std::string records;  // one batch
    std::string message;  // after "prog: LOG"
  };
  const std::string damaged =
      ": not a valid record of this journal, and whole records follow it: the journal is "
      "damaged; nothing restored\n";
  const std::vector<Case> cases = {
      {"in order", "3 1 1 42 41\n5 2 2 42 41\n", ""},
      {"going back", "5 1 1 42 41\n3 1 1 42 41\n", ":3" + damaged},
      {"the same byte twice", "3 2 2 42 41\n5 1 1 43 42\n", ":3" + damaged},
      {"past the end", "3 1 1 42 41\n300 1 1 42 41\n", ":3" + damaged},
  };
  for (const Case& c : cases) {
    Scratch scratch;
    const std::string file = scratch.at("FILE");
    const std::string log = scratch.at("LOG");
    put(file, std::string(300, 'A'));
    const int fd = open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    Journal journal;
    ASSERT_TRUE(journal_create(journal, "prog", log.c_str(), fd));
    const uint64_t nonce = journal.nonce;
    EXPECT_TRUE(journal_close(journal));
    close(fd);
    std::string text = c.records;
    append_commit(text, 1, c.records.size(), crc_over(nonce_crc(nonce), c.records));
    put(log, get(log) + text);
    const Undone done = undo(log, file);
    if (c.message.empty()) {
      EXPECT_EQ(done.err, "") << c.name;
      EXPECT_EQ(done.out, "0\n") << c.name;
      continue;
    }
    EXPECT_EQ(done.status, 2) << c.name;
    EXPECT_EQ(done.err, "prog: " + log + c.message) << c.name;
    EXPECT_EQ(get(file), std::string(300, 'A')) << c.name;
  }
}

// A run over two files: the first one's three batches and end, then the
// second one's section (its header durable first) with one batch, ended.
// The files hold 300 'A's before; returns the journal's nonce.
uint64_t two_file_run(const std::string& first, const std::string& second, const std::string& log) {
  put(first, std::string(300, 'A'));
  put(second, std::string(300, 'A'));
  const int fd = open(first.c_str(), O_RDWR);
  const int other = open(second.c_str(), O_RDWR);
  EXPECT_GE(fd, 0);
  EXPECT_GE(other, 0);
  Journal journal;
  EXPECT_TRUE(journal_create(journal, "prog", log.c_str(), fd, first));
  const ScanSink sink = journal_sink(journal);
  const auto batch = [&](int file_fd, int64_t from) {
    const std::vector<ScanChange> changes = batch_at(from);
    EXPECT_TRUE(sink.take(sink.context, changes));
    EXPECT_TRUE(sink.durable(sink.context));
    for (const ScanChange& change : changes)
      EXPECT_EQ(pwrite(file_fd, &change.after, 1, change.offset), 1);
  };
  for (const int64_t from : {0, 100, 200})
    batch(fd, from);
  EXPECT_TRUE(journal_end(journal));
  EXPECT_TRUE(journal_next_file(journal, other, second));
  batch(other, 50);
  EXPECT_TRUE(journal_end(journal));
  EXPECT_TRUE(journal_close(journal));
  close(fd);
  close(other);
  return journal.nonce;
}

Undone undo_all(const std::string& log) {
  Undone done;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  done.status = journal_undo("prog", log.c_str(), std::span<const std::string_view>{}, false, {});
  done.out = testing::internal::GetCapturedStdout();
  done.err = testing::internal::GetCapturedStderr();
  return done;
}

// A journal of two files: its sections as the check finds them, and what a
// crash or damage between them means for undo.
TEST(JournalSections, EachFileASectionAndWhatComesBetweenThem) {
  struct Case {
    const char* name;
    // The journal from the first section's end on, given the whole text and
    // where the second section begins.
    std::string (*between)(const std::string& journal, size_t second, uint64_t nonce);
    size_t sections;      // found by the check; 0 when it refuses
    std::string message;  // after "prog: LOG", when refused
  };
  const std::vector<Case> cases = {
      {"both whole", [](const std::string& j, size_t, uint64_t) { return j; }, 2, ""},
      {"the second header never landed",
       [](const std::string& j, size_t second, uint64_t) {
         return j.substr(0, second) + std::string(4096, '\0') + "\n";
       },
       1, ""},
      {"the second header half written",
       [](const std::string& j, size_t second, uint64_t) { return j.substr(0, second + 30); }, 1,
       ""},
      {"a header of another journal",
       [](const std::string& j, size_t second, uint64_t nonce) {
         std::string header;
         JournalHeader other;
         other.version = 2;
         other.nonce = nonce + 1;
         other.name = "other";
         append_header(header, other);
         return j.substr(0, second) + header;
       },
       0, ":9: not a valid record of this journal\n"},
      // Only a whole batch or an end comes before a section's header: after
      // records without their commit it is damage, not the next file.
      {"the first section's last commit and end lost",
       [](const std::string& j, size_t second, uint64_t) {
         return j.substr(0, line_start(j, 7)) + j.substr(second);
       },
       0,
       ":7: not a valid record of this journal, and whole records follow it: the journal is "
       "damaged; nothing restored\n"},
      {"zeros with the second section's commit after them",
       [](const std::string& j, size_t second, uint64_t) {
         std::string changed = j;
         std::fill_n(changed.begin() + static_cast<ptrdiff_t>(second), 40, '\0');
         return changed;
       },
       0,
       ":9: not a valid record of this journal, and whole records follow it: the journal is "
       "damaged; nothing restored\n"},
  };
  for (const Case& c : cases) {
    Scratch scratch;
    const std::string first = scratch.at("F1");
    const std::string second = scratch.at("F2");
    const std::string log = scratch.at("LOG");
    const uint64_t nonce = two_file_run(first, second, log);
    const std::string whole = get(log);
    const size_t second_at = line_start(whole, 9);
    ASSERT_EQ(whole.compare(second_at, 21, "patch-undo-journal 2 "), 0) << whole;
    put(log, c.between(whole, second_at, nonce));
    const int fd = open(log.c_str(), O_RDONLY);
    JournalFacts facts;
    const JournalFault fault = check_journal(fd, facts).fault;
    EXPECT_EQ(fault == JournalFault::none, c.sections > 0) << c.name;
    if (fault != JournalFault::none) facts.next_section = -1;
    EXPECT_EQ(facts.header.name, first);
    EXPECT_TRUE(facts.ended || c.sections == 0);
    size_t found = 1;
    if (facts.next_section >= 0) {
      EXPECT_EQ(facts.next_section, static_cast<int64_t>(second_at)) << c.name;
      EXPECT_EQ(facts.next_line, 9U);
      JournalFacts next;
      if (check_journal(fd, next, facts.next_section, facts.next_line).fault ==
          JournalFault::none) {
        ++found;
        EXPECT_EQ(next.header.name, second);
        EXPECT_EQ(next.commits, 1U);
        EXPECT_EQ(next.next_section, -1);
      }
    }
    close(fd);
    const std::string held = get(first) + get(second);
    const Undone done = undo_all(log);
    if (c.sections == 0) {
      EXPECT_EQ(done.status, 2) << c.name;
      EXPECT_EQ(done.err, "prog: " + log + c.message) << c.name;
      EXPECT_EQ(get(first) + get(second), held) << c.name;
      continue;
    }
    EXPECT_EQ(found, c.sections) << c.name;
    EXPECT_EQ(done.err, "") << c.name;
    EXPECT_EQ(get(first), std::string(300, 'A')) << c.name;
    if (c.sections == 2) {
      EXPECT_EQ(done.out, first + ":30\n" + second + ":10\n") << c.name;
      EXPECT_EQ(get(second), std::string(300, 'A')) << c.name;
    } else {
      EXPECT_EQ(done.out, "30\n") << c.name;
    }
  }
}

}  // namespace
