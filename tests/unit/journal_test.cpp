// The undo journal: its lines, its creation and refusals, its sink on a
// failing disk, and --undo: round trips after whole and cut-short runs, and
// each refusal of a bad journal with the file left as it was.
#include "journal/journal.h"
#include "journal/reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "unit/scratch.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string text_of(const Bytes& bytes) {
  return {bytes.begin(), bytes.end()};
}

// What a run of --undo printed and returned.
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

TEST(JournalCreate, WritesTheHeaderInANewFileOnly) {
  Scratch scratch;
  const std::string file = scratch.at("data");
  put(file, "Hello world");
  const int fd = open(file.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(symlink(file.c_str(), scratch.at("link").c_str()), 0);
  put(scratch.at("old.log"), "keep me");

  struct stat status {};
  ASSERT_EQ(fstat(fd, &status), 0);
  Journal journal;
  ASSERT_TRUE(journal_create(journal, "prog", scratch.at("new.log").c_str(), fd));
  EXPECT_TRUE(journal_close(journal));
  // The header names the file patched and its state before the run, with a
  // nonce of its own; a second journal draws another.
  const std::string text = get(scratch.at("new.log"));
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  JournalHeader header;
  ASSERT_TRUE(read_header(std::string_view(text).substr(0, text.size() - 1), header)) << text;
  EXPECT_EQ(header.version, 2);
  EXPECT_EQ(header.device, static_cast<uint64_t>(status.st_dev));
  EXPECT_EQ(header.inode, static_cast<uint64_t>(status.st_ino));
  EXPECT_EQ(header.size, 11);
  EXPECT_EQ(header.mtime_sec, status.st_mtim.tv_sec);
  EXPECT_EQ(header.mtime_nsec, status.st_mtim.tv_nsec);
  Journal another;
  ASSERT_TRUE(journal_create(another, "prog", scratch.at("another.log").c_str(), fd));
  EXPECT_TRUE(journal_close(another));
  JournalHeader second;
  const std::string other = get(scratch.at("another.log"));
  ASSERT_TRUE(read_header(std::string_view(other).substr(0, other.size() - 1), second));
  EXPECT_NE(second.nonce, header.nonce);

  struct Refusal {
    std::string log;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {scratch.at("old.log"), "prog: " + scratch.at("old.log") + ": File exists\n"},
      {file, "prog: " + file + ": is the file to patch; the journal must be a new file\n"},
      {scratch.at("link"),
       "prog: " + scratch.at("link") + ": is the file to patch; the journal must be a new file\n"},
      {scratch.at("none/x.log"),
       "prog: " + scratch.at("none/x.log") + ": No such file or directory\n"},
  };
  for (const Refusal& refusal : refusals) {
    Journal refused;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(journal_create(refused, "prog", refusal.log.c_str(), fd));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), refusal.message);
  }
  EXPECT_EQ(get(scratch.at("old.log")), "keep me");
  EXPECT_EQ(get(file), "Hello world");
  close(fd);
}

TEST(JournalSink, OneWritePerBatchAndAFailureRefusesEveryLaterBatch) {
  Scratch scratch;
  const std::string file = scratch.at("data");
  put(file, std::string(64, 'A'));
  const int fd = open(file.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  Journal journal;
  ASSERT_TRUE(journal_create(journal, "prog", scratch.at("log").c_str(), fd));
  const ScanSink sink = journal_sink(journal);
  const std::vector<ScanChange> first = {{1, 'A', 'B'}, {2, 'A', 'B'}};
  const std::vector<ScanChange> unchanged = {{3, 'A', 'A'}};
  const std::vector<ScanChange> second = {{40, 'A', 'C'}};
  EXPECT_TRUE(sink.take(sink.context, first));
  EXPECT_TRUE(sink.take(sink.context, unchanged));
  EXPECT_TRUE(sink.take(sink.context, second));
  EXPECT_TRUE(journal_end(journal));
  EXPECT_TRUE(journal_close(journal));
  // Each batch with changes: its records and their commit, in one write; a
  // batch that changes nothing adds nothing; the end last.
  const std::string text = get(scratch.at("log"));
  const std::vector<std::string> lines = lines_of(text);
  ASSERT_EQ(lines.size(), 6U) << text;
  EXPECT_EQ(lines[1], "1 2 1 42 41");
  EXPECT_EQ(lines[2].substr(0, 7), "c 1 12 ");
  EXPECT_EQ(lines[3], "40 1 1 43 41");
  EXPECT_EQ(lines[4].substr(0, 7), "c 2 13 ");
  EXPECT_EQ(lines[5].substr(0, 7), "e 2 64 ");
  const int log_fd = open(scratch.at("log").c_str(), O_RDONLY);
  JournalFacts facts;
  EXPECT_EQ(check_journal(log_fd, facts).fault, JournalFault::none);
  close(log_fd);
  EXPECT_EQ(facts.commits, 2U);
  EXPECT_TRUE(facts.ended);
  EXPECT_EQ(facts.end.size, 64);
  close(fd);

  // A disk that is full: the batch is refused, and so is every later one.
  Journal full;
  full.program = "prog";
  full.name = "/dev/full";
  full.fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full.fd, 0);
  const ScanSink refusing = journal_sink(full);
  EXPECT_FALSE(refusing.take(refusing.context, first));
  EXPECT_EQ(full.error, ENOSPC);
  EXPECT_TRUE(refusing.take(refusing.context, unchanged) == false);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(journal_close(full));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog: /dev/full: No space left on device\n");
}

// The end record is written only once the file is durable, and a journal
// that cannot take it says so.
TEST(JournalEnd, NoEndRecordBeforeTheFileIsDurable) {
  Scratch scratch;
  const std::string file = scratch.at("data");
  put(file, "AAAA");
  const int fd = open(file.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  Journal journal;
  ASSERT_TRUE(journal_create(journal, "prog", scratch.at("log").c_str(), fd));
  const std::string header = get(scratch.at("log"));
  // A file that cannot be synced (a pipe stands in for it).
  std::array<int, 2> pipe_fds{};
  ASSERT_EQ(pipe(pipe_fds.data()), 0);
  close(journal.file_fd);
  journal.file_fd = pipe_fds[0];
  testing::internal::CaptureStderr();
  EXPECT_FALSE(journal_end(journal));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "prog: cannot make the patched file durable: Invalid argument\n");
  EXPECT_TRUE(journal_close(journal));
  EXPECT_EQ(get(scratch.at("log")), header);
  close(pipe_fds[1]);

  // A journal that is full.
  Journal full;
  full.program = "prog";
  full.name = "/dev/full";
  full.fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full.fd, 0);
  full.file_fd = fd;
  EXPECT_FALSE(journal_end(full));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(journal_close(full));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog: /dev/full: No space left on device\n");
}

// The threads of this process, as their ids.
std::vector<std::string> own_threads() {
  std::vector<std::string> threads;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    threads.push_back(entry.path().filename().string());
  return threads;
}

// The signals a thread of this process blocks, from its status.
uint64_t blocked_signals(const std::string& thread) {
  std::ifstream status("/proc/self/task/" + thread + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  }
  ADD_FAILURE() << "no SigBlk line for thread " << thread;
  return 0;
}

// The sync runs on the journal's own thread, which takes none of the signals
// the programs catch; its failure (a pipe cannot be synced) comes back from
// `durable`, refuses every later batch, and the thread is gone once the
// journal is closed.
TEST(JournalSink, SyncsOnAThreadThatTakesNoSignalAndReportsItsFailure) {
  const std::vector<std::string> before = own_threads();
  std::array<int, 2> pipe_fds{};
  ASSERT_EQ(pipe(pipe_fds.data()), 0);
  Journal journal;
  journal.program = "prog";
  journal.name = "pipe";
  journal.fd = pipe_fds[1];
  const ScanSink sink = journal_sink(journal);
  ASSERT_NE(sink.durable, nullptr);
  EXPECT_TRUE(sink.take(sink.context, std::vector<ScanChange>{{1, 'A', 'B'}}));
  EXPECT_FALSE(sink.durable(sink.context));
  EXPECT_EQ(journal.error, EINVAL);
  // The thread has run its sync: its mask is its own now, not the one it
  // starts with.
  const std::vector<std::string> during = own_threads();
  ASSERT_EQ(during.size(), before.size() + 1);
  for (const std::string& thread : during) {
    if (std::find(before.begin(), before.end(), thread) != before.end()) continue;
    const uint64_t blocked = blocked_signals(thread);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGWINCH, SIGCONT})
      EXPECT_NE(blocked & (uint64_t{1} << (signal_number - 1)), 0U) << signal_number;
  }
  EXPECT_FALSE(sink.take(sink.context, std::vector<ScanChange>{{2, 'A', 'B'}}));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(journal_close(journal));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog: pipe: Invalid argument\n");
  EXPECT_EQ(own_threads(), before);
  std::array<char, 64> lines{};
  const ssize_t got = read(pipe_fds[0], lines.data(), lines.size());
  EXPECT_EQ(std::string(lines.data(), static_cast<size_t>(std::max<ssize_t>(got, 0))).substr(0, 18),
            "1 1 1 42 41\nc 1 12");
  close(pipe_fds[0]);
}

// The changes of the literal scan over `file`, applied to it, in order.
std::vector<ScanChange> literal_changes(Bytes& file, const Bytes& pattern, int64_t offset,
                                        uint8_t code) {
  std::vector<ScanChange> changes;
  const auto size = static_cast<int64_t>(file.size());
  const auto length = static_cast<int64_t>(pattern.size());
  for (int64_t position = 0; position + length <= size; ++position) {
    if (!std::equal(pattern.begin(), pattern.end(), file.begin() + position)) continue;
    if (offset >= size - position) continue;
    uint8_t& byte = file[static_cast<size_t>(position + offset)];
    changes.push_back({position + offset, byte, code});
    byte = code;
  }
  return changes;
}

TEST(JournalUndo, RestoresTheFileAfterWholeAndCutShortRuns) {
  std::mt19937 random(20261222);
  for (int round = 0; round < 100; ++round) {
    Scratch scratch;
    const std::string file = scratch.at("data");
    const std::string log = scratch.at("log");
    // Small alphabets, so that matches are many and overlap.
    const int alphabet = 2 + static_cast<int>(random() % 3);
    // Now and then a file of several pieces of the restore.
    Bytes original(
        static_cast<size_t>(round % 10 == 0 ? 150000 + random() % 100000 : random() % 3000));
    for (uint8_t& byte : original)
      byte = static_cast<uint8_t>('a' + random() % alphabet);
    Bytes pattern(1 + random() % 3);
    for (uint8_t& byte : pattern)
      byte = static_cast<uint8_t>('a' + random() % alphabet);
    const auto offset = static_cast<int64_t>(random() % 6);
    const auto code = static_cast<uint8_t>('a' + random() % (alphabet + 1));
    Bytes patched = original;
    const std::vector<ScanChange> changes = literal_changes(patched, pattern, offset, code);

    put(file, text_of(original));
    const int fd = open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    Journal journal;
    ASSERT_TRUE(journal_create(journal, "prog", log.c_str(), fd));
    const ScanSink sink = journal_sink(journal);
    // Batches as the scan hands them over; a cut-short run stops after a
    // batch has been journaled and before its bytes reach the file, and may
    // leave half a line behind.
    const bool cut_short = round % 2 == 1;
    const size_t stop_after = changes.empty() ? 0 : random() % changes.size();
    size_t done = 0;
    while (done < changes.size()) {
      const size_t batch =
          std::min(changes.size() - done, size_t{1} + random() % (original.size() / 64 + 40));
      const std::span<const ScanChange> part(changes.data() + done, batch);
      ASSERT_TRUE(sink.take(sink.context, part));
      if (cut_short && done + batch > stop_after) break;
      for (const ScanChange& change : part) {
        ASSERT_EQ(pwrite(fd, &change.after, 1, change.offset), 1);
      }
      done += batch;
    }
    if (cut_short) {
      ASSERT_EQ(write(journal.fd, "12 4", 4), 4);
    }
    if (!cut_short) {
      ASSERT_TRUE(journal_end(journal));
    }
    ASSERT_TRUE(journal_close(journal));
    close(fd);
    if (!cut_short) {
      ASSERT_EQ(get(file), text_of(patched));
    }

    size_t differing = 0;
    const std::string before = get(file);
    for (size_t i = 0; i < original.size(); ++i)
      differing += before[i] != static_cast<char>(original[i]) ? 1 : 0;
    const Undone first = undo(log, file);
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, std::to_string(differing) + "\n");
    EXPECT_EQ(first.err, "");
    ASSERT_EQ(get(file), text_of(original)) << "round " << round;
    // Undone twice: nothing holds a new byte any more (and a run that ended
    // finds the file as it was before it).
    const Undone second = undo(log, file);
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.out, "0\n");
    EXPECT_EQ(get(file), text_of(original));
  }
}

// Journals of version 1, as earlier releases wrote them.
TEST(JournalUndo, RefusesABadJournalAndWritesNothing) {
  const std::string header = "patch-undo-journal 1 size 8\n";
  struct Case {
    std::string name;
    std::string journal;
    std::string message;  // after "prog: "
  };
  // The file holds "ABCDEFGH"; a good record of its first byte is "0 61 41".
  const std::vector<Case> cases = {
      {"empty", "", "LOG:1: not an undo journal"},
      {"header cut short", "patch-undo-journal 1 si", "LOG:1: not an undo journal"},
      {"another format", "patch-undo-journal 2 size 8\n", "LOG:1: not an undo journal"},
      {"size not a number", "patch-undo-journal 1 size 8x\n", "LOG:1: not an undo journal"},
      {"size differs", "patch-undo-journal 1 size 9\n0 61 41\n",
       "FILE: holds 8 bytes, the journal's header says 9; nothing restored; add --force to "
       "restore every recorded byte that still holds its new value"},
      {"a record that changes nothing", header + "0 41 41\n",
       "LOG:2: not a valid record of this journal"},
      {"one byte of it changes nothing", header + "0 4142 4242\n",
       "LOG:2: not a valid record of this journal"},
      {"bad hex", header + "0 61 41\n1 6g 42\n", "LOG:3: not a valid record of this journal"},
      {"odd digits", header + "0 612 414\n", "LOG:2: not a valid record of this journal"},
      {"lengths differ", header + "0 6162 41\n", "LOG:2: not a valid record of this journal"},
      {"missing field", header + "0 61\n", "LOG:2: not a valid record of this journal"},
      {"extra field", header + "0 61 41 42\n", "LOG:2: not a valid record of this journal"},
      {"signed offset", header + "+0 61 41\n", "LOG:2: not a valid record of this journal"},
      {"empty line", header + "\n", "LOG:2: not a valid record of this journal"},
      {"carriage return", header + "0 61 41\r\n", "LOG:2: not a valid record of this journal"},
      {"offset past the end", header + "0 61 41\n8 61 41\n",
       "LOG:3: not a valid record of this journal"},
      {"run past the end", header + "7 6162 4142\n", "LOG:2: not a valid record of this journal"},
      {"offsets going back", header + "3 61 41\n2 61 41\n",
       "LOG:3: not a valid record of this journal"},
      {"runs overlapping", header + "2 6162 4142\n3 61 41\n",
       "LOG:3: not a valid record of this journal"},
      {"line too long", header + "0 " + std::string(200, '4') + " 41\n",
       "LOG:2: not a valid record of this journal"},
      {"a byte holding neither", header + "0 41 61\n3 58 59\n5 46 66\n",
       "FILE: the byte at offset 3 holds 44, neither its new byte 59 nor its old byte 58; "
       "nothing restored"},
  };
  for (const Case& c : cases) {
    Scratch scratch;
    const std::string file = scratch.at("FILE");
    const std::string log = scratch.at("LOG");
    put(file, "ABCDEFGH");
    put(log, c.journal);
    const Undone done = undo(log, file);
    EXPECT_EQ(done.status, 2) << c.name;
    EXPECT_EQ(done.out, "") << c.name;
    std::string message = c.message;
    for (const auto& [name, path] : {std::pair{"LOG", log}, std::pair{"FILE", file}}) {
      if (message.substr(0, std::string_view(name).size()) == name) {
        message = path + message.substr(std::string_view(name).size());
      }
    }
    EXPECT_EQ(done.err, "prog: " + message + "\n") << c.name;
    EXPECT_EQ(get(file), "ABCDEFGH") << c.name;
  }
}

TEST(JournalUndo, RefusesFilesItCannotUse) {
  Scratch scratch;
  const std::string file = scratch.at("FILE");
  put(file, "ABCDEFGH");
  put(scratch.at("LOG"), "patch-undo-journal 1 size 8\n");
  const Undone missing_log = undo(scratch.at("none"), file);
  EXPECT_EQ(missing_log.status, 2);
  EXPECT_EQ(missing_log.err, "prog: " + scratch.at("none") + ": No such file or directory\n");
  const Undone missing_file = undo(scratch.at("LOG"), scratch.at("none"));
  EXPECT_EQ(missing_file.status, 2);
  EXPECT_EQ(missing_file.err, "prog: " + scratch.at("none") + ": No such file or directory\n");
  const Undone itself = undo(file, file);
  EXPECT_EQ(itself.status, 2);
  EXPECT_EQ(itself.err, "prog: " + file + ": is the file to restore, not its journal\n");
  EXPECT_EQ(get(file), "ABCDEFGH");
  // A journal of a run that changed nothing restores nothing.
  const Undone empty = undo(scratch.at("LOG"), file);
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "0\n");
}

}  // namespace
