// The journal's lines: records written from the scan's changes and read
// back, the header, and every line the reader must refuse.
#include "journal/format.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "unit/scratch.h"

namespace {

TEST(JournalRuns, JoinBytesAStrideApartThatGetTheSameByte) {
  struct Case {
    const char* name;
    std::vector<ScanChange> changes;
    std::string text;
  };
  // An expected line gives offset, count, stride, the new byte and then the old ones. "5 2 2 02
  // 0104" covers bytes 5 and 7, both now 02 and formerly 01 and 04. One old byte stands for the
  // whole run when all are equal; otherwise there is one for each byte.
  const std::vector<Case> cases = {
      {"nothing", {}, ""},
      {"one byte past 4 GiB", {{4294967306, 0x45, 0x58}}, "4294967306 1 1 58 45\n"},
      {"a byte that keeps its value", {{3, 0x41, 0x41}}, ""},
      {"a run with one old byte",
       {{0, 0x41, 0x42}, {1, 0x41, 0x42}, {2, 0x41, 0x42}},
       "0 3 1 42 41\n"},
      {"a run with old bytes that differ",
       {{0, 0x00, 0xFF}, {1, 0x0D, 0xFF}, {2, 0xA0, 0xFF}},
       "0 3 1 FF 000DA0\n"},
      {"every other byte", {{10, 1, 9}, {12, 1, 9}, {14, 1, 9}}, "10 3 2 09 01\n"},
      {"a kept byte between breaks no stride",
       {{5, 1, 2}, {6, 3, 3}, {7, 4, 2}},
       "5 2 2 02 0104\n"},
      {"another new byte begins a record", {{5, 1, 2}, {6, 1, 3}}, "5 1 1 02 01\n6 1 1 03 01\n"},
      {"another gap begins a record",
       {{1, 7, 8}, {3, 7, 8}, {4, 7, 8}, {5, 7, 8}},
       "1 2 2 08 07\n4 2 1 08 07\n"},
  };
  for (const Case& c : cases) {
    std::string text;
    append_runs(c.changes, text);
    EXPECT_EQ(text, c.text) << c.name;
  }
  // A record holds at most max_run_bytes bytes.
  std::vector<ScanChange> long_run;
  // The <= makes max_run_bytes + 1 changes, one more than a record takes. The last one, at offset
  // 2 * max_run_bytes, has to open a second record, and being alone it is written with stride 1.
  for (int64_t offset = 0; offset <= int64_t{max_run_bytes}; ++offset)
    long_run.push_back({2 * offset, 0x11, 0x22});
  std::string text;
  append_runs(long_run, text);
  EXPECT_EQ(text, "0 " + std::to_string(max_run_bytes) + " 2 22 11\n" +
                      std::to_string(2 * max_run_bytes) + " 1 1 22 11\n");
}

// Whatever the changes, reading the records back gives each changed byte
// once, with its old and new value, and nothing else.
TEST(JournalRuns, ReadBackAsWritten) {
  // A fixed seed gives the same rounds on every run, so the round number printed by a failure is
  // enough to find it again.
  std::mt19937 random(20261222);
  for (int round = 0; round < 200; ++round) {
    std::vector<ScanChange> changes;
    int64_t offset = random() % 5;
    const int count = static_cast<int>(random() % 6000);
    for (int index = 0; index < count; ++index) {
      // The old byte is one of one, two or three letters depending on the round, and the new one
      // is 'a' or 'b'. This yields runs with equal and with differing old bytes, and also changes
      // that keep their value and must not be written.
      const auto before = static_cast<uint8_t>('a' + random() % (1 + round % 3));
      const auto after = static_cast<uint8_t>('a' + random() % 2);
      changes.push_back({offset, before, after});
      // Every step is at least 1, so offsets strictly rise. A quarter of the rounds step 1 to 3
      // bytes at random, which breaks strides often; the others mostly step 2, with a jump of up
      // to 1000 about one time in eight, which gives longer runs.
      offset += round % 4 == 0 ? 1 + random() % 3 : 1 + (random() % 8 == 0 ? random() % 1000 : 1);
    }
    std::string text;
    append_runs(changes, text);
    std::vector<ScanChange> read;
    RunBytes room{};
    int64_t last = -1;
    for (const std::string& line : lines_of(text)) {
      JournalRun run;
      // By now offset lies past the last change, so it serves as the file size that every record
      // must fit in. The run is copied out to read before the next line reuses room.
      ASSERT_TRUE(read_run(2, line, offset, room, run)) << line;
      // Records may neither overlap nor go back: each must start after the last byte of the one
      // before.
      ASSERT_GT(run.offset, last);
      for (uint32_t index = 0; index < run.count; ++index)
        read.push_back({run.at(index), run.before_at(index), run.after_at(index)});
      last = run.last();
    }
    std::vector<ScanChange> changed;
    for (const ScanChange& change : changes)
      if (change.before != change.after) changed.push_back(change);
    // Sizes must agree before the loop below indexes both vectors.
    ASSERT_EQ(read.size(), changed.size()) << round;
    for (size_t index = 0; index < read.size(); ++index) {
      ASSERT_EQ(read[index].offset, changed[index].offset) << round;
      ASSERT_EQ(read[index].before, changed[index].before) << round;
      ASSERT_EQ(read[index].after, changed[index].after) << round;
    }
  }
}

TEST(JournalRuns, RefusesRecordsThatCannotBe) {
  struct Case {
    // Version 2 lines are offset, count, stride, new and old bytes. Version 1 lines are an offset
    // and two hex strings of equal length, compared pair by pair: "0 4161 4141" is refused because
    // its first pair is equal, and "99 6162 4142" because its second byte would be at 100.
    int version;
    const char* line;
    bool good;
  };
  // The file holds 100 bytes.
  const std::vector<Case> cases = {
      {2, "0 1 1 42 41", true},
      {2, "0 2 99 42 41", true},
      {2, "1 2 98 42 41", true},
      {2, "2 2 98 42 41", false},  // its last byte lies past the end
      {2, "99 1 1 42 41", true},
      {2, "100 1 1 42 41", false},
      {2, "0 2 1 42 4143", true},
      {2, "0 3 1 42 4143", false},  // two old bytes for three
      {2, "0 0 1 42 41", false},
      {2, "0 4097 1 42 41", false},
      {2, "0 2 0 42 41", false},
      {2, "0 1 2 42 41", false},  // one byte has no stride
      {2, "0 2 9223372036854775807 42 41", false},
      {2, "0 1 1 41 41", false},    // changes nothing
      {2, "0 2 1 41 4241", false},  // one byte of it changes nothing
      {2, "0 1 1 4 41", false},
      {2, "0 1 1 42 4", false},
      {2, "0 1 1 4G 41", false},
      {2, "+0 1 1 42 41", false},
      {2, "0 1 1 42 41 ", false},
      {2, "0  1 1 42 41", false},
      {2, "0 1 1 42", false},
      {2, "", false},
      {1, "0 61 41", true},
      {1, "0 41 41", false},  // changes nothing
      {1, "0 4161 4141", false},
      {1, "99 6162 4142", false},
      {1, "0 612 414", false},
      {1, "0 6162 41", false},
      {1, "0 61 41\r", false},
  };
  for (const Case& c : cases) {
    RunBytes room{};
    JournalRun run;
    // A record's last byte is at offset + (count - 1) * stride and must be below 100: "1 2 98"
    // ends at 99 and passes, "2 2 98" ends at 100 and does not.
    EXPECT_EQ(read_run(c.version, c.line, 100, room, run), c.good) << c.line;
  }
}

TEST(JournalHeader, ReadsWhatIsWrittenAndRefusesAnyChange) {
  JournalHeader header;
  header.version = 2;
  header.nonce = 0x0123456789ABCDEF;
  header.device = 2049;
  // The largest unsigned 64-bit value, and below it a size of 2^32: a signed or narrower field
  // would not bring them back.
  header.inode = 18446744073709551615U;
  header.size = 4294967296;
  header.mtime_sec = 1766400000;
  header.mtime_nsec = 5;
  std::string text;
  append_header(text, header);
  ASSERT_EQ(text.back(), '\n');
  // append_header ends its line with a newline, while read_header takes the line without it.
  text.pop_back();
  // The last 8 characters are the checksum and are left out of the comparison. The 5 nanoseconds
  // are padded to nine digits, or they would read as half a second.
  EXPECT_EQ(text.substr(0, text.size() - 8),
            "patch-undo-journal 2 nonce 0123456789ABCDEF device 2049 inode 18446744073709551615 "
            "size 4294967296 mtime 1766400000.000000005 crc ");
  JournalHeader read;
  ASSERT_TRUE(read_header(text, read));
  EXPECT_EQ(read.nonce, header.nonce);
  EXPECT_EQ(read.device, header.device);
  EXPECT_EQ(read.inode, header.inode);
  EXPECT_EQ(read.size, header.size);
  EXPECT_EQ(read.mtime_sec, header.mtime_sec);
  EXPECT_EQ(read.mtime_nsec, header.mtime_nsec);
  // Any digit changed fails its checksum.
  for (size_t at = 0; at < text.size(); ++at) {
    if (text[at] < '0' || text[at] > '9') continue;
    std::string changed = text;
    // The digit is replaced by another digit, so the line keeps its length and form and only the
    // value is wrong. The checksum's own digits are covered too.
    changed[at] = text[at] == '9' ? '8' : static_cast<char>(text[at] + 1);
    EXPECT_FALSE(read_header(changed, read)) << changed;
  }
  // A named header keeps its name, whatever bytes it holds, under the CRC.
  header.name = std::string("dir/a b\n\xD0\x96", 10);
  text.clear();
  append_header(text, header);
  text.pop_back();
  // The name is written in hex, so its space and newline cannot split the field or the line.
  EXPECT_NE(text.find(" name 6469722F6120620AD096 crc "), std::string::npos) << text;
  ASSERT_TRUE(read_header(text, read));
  EXPECT_EQ(read.name, header.name);
  for (const std::string_view change : {" name 6469722F6120620AD097 ", " name 6 ", " nome "}) {
    std::string changed = text;
    // Overwrites as many characters as the replacement has, so the line keeps its length: the
    // first changes the name's last byte, the second puts a space after one hex digit, the third
    // misspells the field's word.
    changed.replace(changed.find(" name "), change.size(), change);
    EXPECT_FALSE(read_header(changed, read)) << changed;
  }
  // The longest name a header holds is kept; one byte more is left out.
  header.name.assign(max_name_bytes, 'x');
  text.clear();
  append_header(text, header);
  text.pop_back();
  ASSERT_TRUE(read_header(text, read));
  EXPECT_EQ(read.name, header.name);
  header.name.assign(max_name_bytes + 1, 'x');
  text.clear();
  append_header(text, header);
  text.pop_back();
  ASSERT_TRUE(read_header(text, read));
  // A name that is too long does not spoil the header: it still reads, with an empty name.
  EXPECT_EQ(read.name, "");
  // A version 1 header has only a size, with no nonce or checksum.
  ASSERT_TRUE(read_header("patch-undo-journal 1 size 8", read));
  EXPECT_EQ(read.version, 1);
  EXPECT_EQ(read.size, 8);
  EXPECT_FALSE(read_header("patch-undo-journal 3 size 8", read));
}

// A commit or end record checks out only with the journal's own nonce.
TEST(JournalCommit, ItsChecksumIsSeededByTheNonce) {
  std::string text;
  append_end(text, JournalEnd{3, 100, 1766400000, 123456789}, nonce_crc(42));
  text.pop_back();
  JournalEnd end;
  EXPECT_TRUE(read_end(text, 42, end));
  EXPECT_EQ(end.sequence, 3U);
  EXPECT_EQ(end.size, 100);
  EXPECT_EQ(end.mtime_nsec, 123456789);
  EXPECT_FALSE(read_end(text, 43, end));

  const std::string records = "0 1 1 42 41\n";
  std::string commit;
  // The checksum passed in already covers the records, starting from the nonce's own.
  append_commit(commit, 1, records.size(), crc_over(nonce_crc(42), records));
  commit.pop_back();
  JournalCommit read;
  ASSERT_TRUE(read_commit(commit, read));
  EXPECT_EQ(read.length, records.size());
  // read_commit is not given the nonce, so its caller does the check: continue the records'
  // checksum over the first read.text characters of the commit line and compare with read.crc.
  EXPECT_EQ(crc_over(crc_over(nonce_crc(42), records), commit.substr(0, read.text)), read.crc);
  EXPECT_NE(crc_over(crc_over(nonce_crc(43), records), commit.substr(0, read.text)), read.crc);
}

}  // namespace
