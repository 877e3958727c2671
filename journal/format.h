// The undo journal's text: its lines written and read, pure where it can be.
//
// Format version 2 (what every journaled run writes). The journal is text,
// one record a line, every line ending in a line break:
//
//   patch-undo-journal 2 nonce NONCE device DEV inode INO size SIZE mtime SEC.NSEC crc CRC
//     The header: NONCE 16 hex digits drawn at random for this journal; DEV
//     and INO the identity of the file patched, SIZE its size and SEC.NSEC
//     its modification time before the run (nanoseconds as 9 digits); CRC
//     the CRC-32 of the line's text before " crc ".
//   patch-undo-journal 2 nonce NONCE device DEV inode INO size SIZE mtime SEC.NSEC name NAME crc
//   CRC
//     The same header naming the file: NAME its name as the run was given
//     it, 2 hex digits a byte (up to max_name_bytes bytes; a longer name is
//     left out).
//   OFFSET COUNT STRIDE NEW OLD
//     A record: COUNT changed bytes (1 to max_run_bytes) at OFFSET,
//     OFFSET + STRIDE, ..., each given the byte NEW (2 hex digits); OLD holds
//     the bytes before, 2 hex digits a byte, or 2 digits alone when every one
//     of them held that byte. STRIDE is 1 where COUNT is 1. No byte of a
//     record held NEW already, and every byte lies below the header's SIZE
//     (a run never grows the file). A record's first byte lies past the last
//     byte of the record before it, so no byte is recorded twice.
//   c SEQ LENGTH CRC
//     A commit, ending each batch of records in the same write and made
//     durable with it before any byte of the batch reaches the file: SEQ
//     counts the commits from 1, LENGTH is the number of bytes of the
//     batch's record lines (those since the header or the commit before),
//     CRC the CRC-32 of the header's nonce (8 bytes, most significant
//     first), then those record lines, then the text "c SEQ LENGTH ".
//   e SEQ SIZE SEC.NSEC CRC
//     The end of a run that ended without a fault, written once the file had
//     been made durable: SEQ the last commit's number (0 with none), SIZE and
//     SEC.NSEC the file's size and modification time after the run, CRC that
//     of the nonce, then "e SEQ SIZE SEC.NSEC ". Nothing follows it but the
//     header of the next file.
//
// A run over several files keeps one journal: a section a file, each one a
// header (the first one's nonce in all of them), its records and commits
// (SEQ counting from 1 again) and, where that file's run ended without a
// fault, its end record. A section begins after the end record or the last
// commit of the one before, once that is durable; its header is made
// durable before any of its records is written.
//
// The order of the writer's calls: the journal is created (O_EXCL), its
// header written and fdatasync'ed, then its folder fsync'ed (where the
// folder cannot be opened or synced: syncfs on the journal; where that fails
// the journal is removed and the run refused before the file changes). Each
// batch: its records and commit written, one fdatasync (on the journal's
// sync thread, waited for), and only then the batch's bytes written to the
// file. At the end of a run without a fault: fsync of the file, the end
// record written, fdatasync. Undo writes the file, sets its modification
// time, and fsyncs it before it prints its count.
//
// Undo compares the file's device and inode with the header's, and its size
// and modification time with the end record's (or, without one, its size
// with the header's): a file rebuilt elsewhere from a crash state, or copied,
// is another file to it, and only --force restores it.
//
// What a crash can leave: records whose batch has no valid commit after
// them (cut short, zeros where a block never landed, a later block without
// an earlier one) never reached the file and are ignored, together with
// everything after them, provided nothing after them is a whole commit or
// end record of this journal; such a later one means the journal was
// damaged, and it is refused. Stale bytes of another journal never pass:
// their checksums were seeded by another nonce.
//
// Format version 1 (written by earlier releases; still read):
//   patch-undo-journal 1 size SIZE
//   OFFSET OLD NEW         OLD and NEW hex strings of 1 to 32 bytes each
// with a last line that lacks its line break ignored, and no checksums.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "scan/scan.h"

// The most changed bytes one record of version 2 holds.
inline constexpr uint32_t max_run_bytes = 4096;

// The longest file name a header holds.
inline constexpr size_t max_name_bytes = 3072;

// The most changed bytes one record of version 1 holds.
inline constexpr size_t max_v1_record_bytes = 32;

// The longest line either version can hold, its line break included: a
// record of version 2 with OLD in full (the longest kind), whose numbers
// have at most 19 digits.
inline constexpr size_t max_line = 19 + 1 + 4 + 1 + 19 + 1 + 2 + 1 + 2 * max_run_bytes + 1;
static_assert(max_line == 8241);

// A header whose name is the longest fits in a line: its other fields take
// fewer than 256 bytes.
static_assert(2 * max_name_bytes + 256 < max_line);

// What the header says.
struct JournalHeader {
  int version = 0;  // 1 or 2
  uint64_t nonce = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  std::string name;  // the file's name, or empty when the header has none
};

// What the end record says.
struct JournalEnd {
  uint64_t sequence = 0;
  int64_t size = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
};

// One record as read: `count` bytes at offset, offset + stride, ...;
// `before` and `after` hold one byte per changed byte, or one byte that all
// of them held (before) or get (after).
struct JournalRun {
  int64_t offset = 0;
  int64_t stride = 1;
  uint32_t count = 0;
  std::span<const uint8_t> before;
  std::span<const uint8_t> after;

  int64_t last() const { return offset + stride * int64_t{count - 1}; }
  int64_t at(uint32_t index) const { return offset + stride * int64_t{index}; }
  uint8_t before_at(uint32_t index) const { return before[before.size() == 1 ? 0 : index]; }
  uint8_t after_at(uint32_t index) const { return after[after.size() == 1 ? 0 : index]; }
};

// Room for the bytes of one record being read, of either version.
using RunBytes = std::array<uint8_t, 2 * max_run_bytes>;

// ---- Writing ----

// Appends `value` in decimal to `out`.
void append_decimal(std::string& out, int64_t value);

// Appends `bytes` as upper-case hex, two digits a byte, to `out`.
void append_hex(std::string& out, std::span<const uint8_t> bytes);

// Appends "OFFSET OLD NEW\n" for the run of bytes starting at `offset`
// (`before` and `after` of equal length) to `out`: the line of --list.
void append_record(std::string& out, int64_t offset, std::span<const uint8_t> before,
                   std::span<const uint8_t> after);

// Appends the header line of version 2 to `out`.
void append_header(std::string& out, const JournalHeader& header);

// Appends the records of `changes` (offsets growing, as the scan hands them
// over) to `out`: bytes that keep their value left out, bytes a stride apart
// that get the same byte joined into one record of at most max_run_bytes.
void append_runs(std::span<const ScanChange> changes, std::string& out);

// The CRC-32 a commit or end record starts from: that of the nonce's 8
// bytes, most significant first.
uint32_t nonce_crc(uint64_t nonce);

// Continues `crc` over `text`.
uint32_t crc_over(uint32_t crc, std::string_view text);

// Appends the commit "c SEQ LENGTH CRC\n" to `out`, where `crc` covers the
// nonce and the batch's records so far; the text of the commit is added to it.
void append_commit(std::string& out, uint64_t sequence, uint64_t length, uint32_t crc);

// Appends the end record to `out`; `crc` is nonce_crc of the journal's nonce.
void append_end(std::string& out, const JournalEnd& end, uint32_t crc);

// ---- Reading (every function takes a line without its line break) ----

// A decimal number of 1 to 19 digits that fits in int64_t, or -1.
int64_t read_decimal(std::string_view text);

// Reads a header of version 1 or 2. False when the line is not one.
bool read_header(std::string_view line, JournalHeader& header);

enum class LineKind : uint8_t { record, commit, end };

// What a line of version 2 is meant to be, by its first character.
LineKind kind_of(std::string_view line);

// Reads a record of `version` into `run` (its bytes in `room`). False when
// the line is malformed, changes nothing in some byte, or reaches `size`.
// The order against the record before is the caller's to check.
bool read_run(int version, std::string_view line, int64_t size, RunBytes& room, JournalRun& run);

// A commit as read.
struct JournalCommit {
  uint64_t sequence = 0;
  uint64_t length = 0;
  uint32_t crc = 0;
  size_t text = 0;  // length of the text before the CRC that the CRC covers
};

// Reads a commit. False when the line is not one.
bool read_commit(std::string_view line, JournalCommit& commit);

// Reads an end record whose CRC is right for `nonce`. False otherwise.
bool read_end(std::string_view line, uint64_t nonce, JournalEnd& end);
