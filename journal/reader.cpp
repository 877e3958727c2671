#include "journal/reader.h"

#include <algorithm>
#include <cerrno>
#include <span>
#include <vector>

#include "fileio/fileio.h"

namespace {

// The journal is read in pieces of this size.
constexpr size_t read_piece = 64 * 1024;

enum class LineRead : uint8_t { line, too_long, partial, end, error };

// The lines of a journal read from `position` on, a piece at a time.
struct LineSource {
  int fd = -1;
  int64_t position = 0;  // of the next byte to take
  int64_t stop = INT64_MAX;
  std::vector<uint8_t> piece;
  int64_t piece_at = 0;  // journal position of piece[0]
  size_t piece_length = 0;
  std::string line;
  bool too_long = false;

  LineSource(int descriptor, int64_t from, int64_t until)
      : fd(descriptor), position(from), stop(until) {
    piece.resize(read_piece);
    line.reserve(max_line);
  }
};

// The next line, without its break, in `source.line`, and where it starts.
// A line longer than max_line is skipped to its break and says too_long; a
// last line without its break says partial.
LineRead next_line(LineSource& source, int64_t& start) {
  source.line.clear();
  source.too_long = false;
  start = source.position;
  for (;;) {
    if (source.position >= source.stop) {
      return source.line.empty() && !source.too_long ? LineRead::end : LineRead::partial;
    }
    const int64_t in_piece = source.position - source.piece_at;
    if (in_piece < 0 || static_cast<size_t>(in_piece) >= source.piece_length) {
      const ssize_t got = pread_full(source.fd, source.piece, source.position);
      if (got < 0) return LineRead::error;
      source.piece_at = source.position;
      source.piece_length = static_cast<size_t>(got);
      if (got == 0) {
        source.stop = source.position;
        continue;
      }
    }
    const size_t from = static_cast<size_t>(source.position - source.piece_at);
    size_t upto = source.piece_length;
    if (source.stop - source.piece_at < static_cast<int64_t>(upto))
      upto = static_cast<size_t>(source.stop - source.piece_at);
    size_t at = from;
    while (at < upto && source.piece[at] != '\n')
      ++at;
    const size_t taken = at - from;
    if (!source.too_long) {
      if (source.line.size() + taken >= max_line) {
        source.too_long = true;
        source.line.clear();
      } else {
        source.line.append(reinterpret_cast<const char*>(source.piece.data() + from), taken);
      }
    }
    source.position += static_cast<int64_t>(taken);
    if (at < upto) {
      ++source.position;  // the line break
      return source.too_long ? LineRead::too_long : LineRead::line;
    }
  }
}

// True when the `length` bytes before `end` in the journal, with the
// commit's own text, give the commit's CRC: a batch that was written whole.
bool commit_is_whole(int fd, uint64_t nonce, const JournalCommit& commit, std::string_view line,
                     int64_t end, int64_t records_from, std::vector<uint8_t>& piece) {
  if (commit.length > static_cast<uint64_t>(end - records_from)) return false;
  uint32_t crc = nonce_crc(nonce);
  int64_t at = end - static_cast<int64_t>(commit.length);
  while (at < end) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(int64_t{read_piece}, end - at));
    const ssize_t got = pread_full(fd, std::span(piece).first(want), at);
    if (got != static_cast<ssize_t>(want)) return false;
    crc = crc_over(crc, {reinterpret_cast<const char*>(piece.data()), want});
    at += static_cast<int64_t>(want);
  }
  return crc_over(crc, line.substr(0, commit.text)) == commit.crc;
}

// Looks through what follows a bad line of version 2 for a whole commit or
// end record of this journal. A crash leaves none there: one batch at most
// was being written, and the end only after every batch was durable.
JournalCheck check_tail(LineSource& source, const JournalFacts& facts, uint64_t bad_line) {
  std::vector<uint8_t> piece(read_piece);
  int64_t start = 0;
  for (;;) {
    const LineRead read = next_line(source, start);
    if (read == LineRead::error) return {JournalFault::read_error, 0, errno};
    if (read == LineRead::end || read == LineRead::partial) break;
    if (read != LineRead::line) continue;
    JournalCommit commit;
    JournalEnd end;
    const std::string_view line = source.line;
    const bool whole =
        kind_of(line) == LineKind::commit
            ? read_commit(line, commit) && commit_is_whole(source.fd, facts.header.nonce, commit,
                                                           line, start, facts.records_from, piece)
            : kind_of(line) == LineKind::end && read_end(line, facts.header.nonce, end);
    if (whole) return {JournalFault::damaged, bad_line, 0};
  }
  return {};
}

JournalCheck check_v2(LineSource& source, JournalFacts& facts, uint64_t number) {
  RunBytes room{};
  JournalRun run;
  uint32_t crc = nonce_crc(facts.header.nonce);
  uint64_t length = 0;  // of the records since the last commit
  int64_t last = -1;    // the last byte recorded so far
  int64_t start = 0;
  for (;;) {
    const LineRead read = next_line(source, start);
    if (read == LineRead::error) return {JournalFault::read_error, 0, errno};
    if (read == LineRead::end || read == LineRead::partial) return {};
    ++number;
    const std::string_view line = source.line;
    // The next file's header, after a whole batch or the end of this one.
    JournalHeader next;
    if (read == LineRead::line && length == 0 && read_header(line, next) && next.version == 2 &&
        next.nonce == facts.header.nonce) {
      facts.next_section = start;
      facts.next_line = number;
      return {};
    }
    // After the end only the next file's header may come. Zeros where its
    // block never landed are what a crash leaves of one being written
    // (damage if a whole commit or end record follows); any other line is
    // no line of this journal.
    if (facts.ended) {
      if (read == LineRead::too_long || (!line.empty() && line[0] == '\0'))
        return check_tail(source, facts, number);
      return {JournalFault::bad_record, number, 0};
    }
    bool good = read == LineRead::line;
    if (good && kind_of(line) == LineKind::record) {
      good = read_run(2, line, facts.header.size, room, run) && run.offset > last;
      if (good) {
        crc = crc_over(crc_over(crc, line), "\n");
        length += line.size() + 1;
        last = run.last();
      }
    } else if (good && kind_of(line) == LineKind::commit) {
      JournalCommit commit;
      good = read_commit(line, commit) && commit.sequence == facts.commits + 1 &&
             commit.length == length && crc_over(crc, line.substr(0, commit.text)) == commit.crc;
      if (good) {
        ++facts.commits;
        facts.records_end = source.position;
        crc = nonce_crc(facts.header.nonce);
        length = 0;
      }
    } else if (good) {
      good = read_end(line, facts.header.nonce, facts.end) && length == 0 &&
             facts.end.sequence == facts.commits;
      facts.ended = good;
    }
    if (!good) return check_tail(source, facts, number);
  }
}

JournalCheck check_v1(LineSource& source, JournalFacts& facts, uint64_t number) {
  RunBytes room{};
  JournalRun run;
  int64_t next = 0;  // the first byte a record may hold
  int64_t start = 0;
  for (;;) {
    const LineRead read = next_line(source, start);
    if (read == LineRead::error) return {JournalFault::read_error, 0, errno};
    // A last line without its break was being written: its bytes never
    // reached the file.
    if (read == LineRead::end || read == LineRead::partial) return {};
    ++number;
    if (read == LineRead::too_long || !read_run(1, source.line, facts.header.size, room, run) ||
        run.offset < next) {
      return {JournalFault::bad_record, number, 0};
    }
    next = run.last() + 1;
    facts.records_end = source.position;
  }
}

}  // namespace

JournalCheck check_journal(int fd, JournalFacts& facts, int64_t from, uint64_t line) {
  facts = JournalFacts{};
  LineSource source(fd, from, INT64_MAX);
  int64_t start = 0;
  const LineRead read = next_line(source, start);
  if (read == LineRead::error) return {JournalFault::read_error, 0, errno};
  if (read != LineRead::line || !read_header(source.line, facts.header))
    return {JournalFault::not_a_journal, line, 0};
  facts.records_from = source.position;
  facts.records_end = source.position;
  return facts.header.version == 1 ? check_v1(source, facts, line) : check_v2(source, facts, line);
}

bool for_each_run(int fd, const JournalFacts& facts,
                  bool (*visit)(void* context, const JournalRun& run), void* context) {
  LineSource source(fd, facts.records_from, facts.records_end);
  RunBytes room{};
  JournalRun run;
  int64_t start = 0;
  for (;;) {
    const LineRead read = next_line(source, start);
    if (read == LineRead::end) return true;
    if (read == LineRead::error) return false;
    if (read != LineRead::line) {
      errno = EIO;
      return false;
    }
    if (facts.header.version == 2 && kind_of(source.line) != LineKind::record) continue;
    if (!read_run(facts.header.version, source.line, facts.header.size, room, run)) {
      errno = EIO;
      return false;
    }
    if (!visit(context, run)) return false;
  }
}
