#include "conkit/field.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "conkit/cells.h"
#include "conkit/virtual_console.h"

namespace {

constexpr uint16_t up_arrow = 0x4800;
constexpr uint16_t left_arrow = 0x4B00;
constexpr uint16_t f1 = 0x3B00;
constexpr uint16_t del = 0x5300;
constexpr uint8_t fill = 0xEE;  // what the buffer holds before the call
constexpr uint8_t field_attr = 0xF4;

struct Rect {
  uint8_t left, top, right, bottom;
};

// Runs con_field over the scripted keys on a fresh console. When the keys end
// before Enter, the field is left mid-edit and `finished` is false.
struct FieldRun {
  std::array<uint8_t, 16> buffer{};
  bool finished = false;
  int16_t result = 0;
};

FieldRun run_field(int16_t size, Rect r, const std::vector<uint16_t>& keys) {
  vcon::reset();
  vcon::script_keys(keys);
  FieldRun run;
  run.buffer.fill(fill);
  run.result = con_field(size, run.buffer.data(), r.left, r.top, r.right, r.bottom, 4, 15);
  run.finished = run.result >= 0;
  return run;
}

std::vector<uint16_t> keys_of(const std::string& typed) {
  std::vector<uint16_t> keys;
  for (const char c : typed)
    keys.push_back(static_cast<uint8_t>(c));
  return keys;
}

std::array<uint8_t, 16> bytes_then_fill(const std::vector<uint8_t>& head) {
  std::array<uint8_t, 16> bytes{};
  bytes.fill(fill);
  for (size_t i = 0; i < head.size(); ++i)
    bytes[i] = head[i];
  return bytes;
}

void expect_cursor(int col, int row) {
  EXPECT_EQ(vcon::cursor_col(), col);
  EXPECT_EQ(vcon::cursor_row(), row);
}

// What the buffer holds after the keys, for a field of size 6 with room for
// 12 cells (columns 10-15 of rows 5-6). Bytes from index 6 are never touched.
TEST(ConField, BufferAfterKeys) {
  struct Case {
    const char* name;
    std::vector<uint16_t> keys;
    bool finished;
    std::vector<uint8_t> buffer;  // the first bytes; the rest keep `fill`
  };
  const uint8_t f = fill;
  const std::vector<Case> cases = {
      {"Enter first: NUL up to size - 1", {13}, true, {0, 0, 0, 0, 0, 0}},
      {"text then NUL up to size - 1", {'a', 'b', 13}, true, {'a', 'b', 0, 0, 0, 0}},
      {"no NUL written while typing", {'a', 'b'}, false, {'a', 'b', f, f}},
      {"Backspace writes NUL before and after the erase",
       {'a', 'b', 'c', 8},
       false,
       {'a', 'b', 0, 0, f}},
      {"Backspace in an empty field writes NUL at 0", {8}, false, {0, f}},
      {"8 and 13 never stored", {'a', 8, 'b', 13}, true, {'b', 0, 0, 0, 0, 0}},
      {"at most size - 1 characters", keys_of("abcdefgh\r"), true, {'a', 'b', 'c', 'd', 'e', 0}},
      {"extended keys ignored",
       {'a', up_arrow, left_arrow, f1, del, 0x0000, 'b', 13},
       true,
       {'a', 'b', 0, 0, 0, 0}},
      {"only the low byte counts", {0x1E61, 0x0E08, 0x3062, 0x1C0D}, true, {'b', 0, 0, 0, 0, 0}},
      {"Esc, Tab, Ctrl-C and LF are characters", {27, 9, 3, 10, 13}, true, {27, 9, 3, 10, 0, 0}},
      {"every other byte is a character", {1, 7, 0x7F, 0xFF, 13}, true, {1, 7, 0x7F, 0xFF, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FieldRun run = run_field(6, {10, 5, 16, 7}, c.keys);
    EXPECT_EQ(run.finished, c.finished);
    if (run.finished) {
      EXPECT_EQ(run.result, 5);
    }
    EXPECT_EQ(run.buffer, bytes_then_fill(c.buffer));
  }
}

// A field without room takes no character, wherever its cursor stands, and
// Enter still ends it with NULs up to size - 1.
TEST(ConField, FieldWithoutRoomTakesNothing) {
  struct Case {
    const char* name;
    int16_t size;
    Rect rect;
  };
  const std::vector<Case> cases = {
      {"no column", 6, {10, 5, 10, 7}},
      {"no row", 6, {10, 5, 16, 5}},
      {"room for the NUL only", 1, {10, 5, 16, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FieldRun run = run_field(c.size, c.rect, keys_of("ab\bc\r"));
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.result, c.size - 1);
    EXPECT_EQ(run.buffer, bytes_then_fill(std::vector<uint8_t>(static_cast<size_t>(c.size), 0)));
    for (const vcon::Event& e : vcon::events()) {
      if (e.kind == 'P') {
        EXPECT_EQ(e.code, 0x20) << "at " << int{e.col} << "," << int{e.row};
      }
    }
  }
}

TEST(ConField, StoredControlsShowTheirGlyphsInPlace) {
  run_field(10, {10, 5, 20, 6}, {27, 9, 3, 10, 13});
  const std::vector<uint8_t> codes = {27, 9, 3, 10};
  for (size_t i = 0; i < codes.size(); ++i) {
    const vcon::Cell& cell = vcon::cell(static_cast<uint8_t>(10 + i), 5);
    EXPECT_EQ(cell.code, codes[i]);
    EXPECT_EQ(cell.attr, field_attr);
  }
  expect_cursor(14, 5);
}

TEST(ConField, EnterFirstDrawsOnlyTheCursorBlank) {
  run_field(5, {12, 11, 65, 24}, {13});
  const std::vector<vcon::Event>& events = vcon::events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, 'L');
  EXPECT_EQ(events[1].kind, 'P');
  EXPECT_EQ(events[1].col, 12);
  EXPECT_EQ(events[1].row, 11);
  EXPECT_EQ(events[1].code, 0x20);
  EXPECT_EQ(events[1].attr, field_attr);
  EXPECT_EQ(events[2].kind, 'K');
}

TEST(ConField, WideFieldFlowsThroughThreeRows) {
  // 53 cells a row, room for 139 characters; the 140th is dropped.
  std::string typed;
  for (int i = 0; i < 140; ++i)
    typed.push_back(static_cast<char>('A' + i % 26));
  vcon::reset();
  vcon::script_text(typed);
  std::array<uint8_t, 150> buffer{};
  buffer.fill(fill);
  EXPECT_EQ(con_field(140, buffer.data(), 12, 7, 65, 24, 4, 15), -1);

  EXPECT_EQ(vcon::cell(64, 7).code, static_cast<uint8_t>(typed[52]));
  EXPECT_EQ(vcon::cell(12, 8).code, static_cast<uint8_t>(typed[53]));   // the 54th
  EXPECT_EQ(vcon::cell(44, 9).code, static_cast<uint8_t>(typed[138]));  // the 139th
  EXPECT_EQ(vcon::cell(45, 9).code, 0x20);
  EXPECT_EQ(vcon::cell(45, 9).attr, field_attr);
  expect_cursor(45, 9);
  EXPECT_EQ(buffer[138], static_cast<uint8_t>(typed[138]));
  EXPECT_EQ(buffer[139], fill);  // the 140th key was dropped
  // Dropping it drew nothing: the last event is its key read.
  EXPECT_EQ(vcon::events().back().kind, 'K');
  EXPECT_EQ(vcon::events()[vcon::events().size() - 2].kind, 'P');

  // A second call starts empty at (left, top).
  vcon::reset();
  vcon::script_text(typed.substr(0, 139) + "\r");
  con_field(140, buffer.data(), 12, 7, 65, 24, 4, 15);
  EXPECT_EQ(buffer[139], 0);
  EXPECT_EQ(buffer[140], fill);
}

TEST(ConField, FullFieldPaintsTheCellRightOfItsLastRow) {
  // Six cells (columns 10-12 of rows 5-6), room for nine characters.
  const Rect r{10, 5, 13, 7};
  FieldRun run = run_field(10, r, keys_of("abcdef"));
  EXPECT_EQ(vcon::cell(12, 6).code, 'f');
  EXPECT_EQ(vcon::cell(13, 6).code, 0x20);
  EXPECT_EQ(vcon::cell(13, 6).attr, field_attr);
  expect_cursor(13, 6);

  run = run_field(10, r, keys_of("abcdefgh"));
  EXPECT_EQ(run.buffer, bytes_then_fill({'a', 'b', 'c', 'd', 'e', 'f'}));  // g, h dropped
  expect_cursor(13, 6);

  run = run_field(10, r, keys_of("abcdef\b"));
  EXPECT_EQ(vcon::cell(12, 6).code, 0x20);
  EXPECT_EQ(vcon::cell(13, 6).code, 0x20);
  expect_cursor(12, 6);
  EXPECT_EQ(run.buffer, bytes_then_fill({'a', 'b', 'c', 'd', 'e', 0, 0}));
  // Past the last row there is no cursor cell to blank again: the Backspace
  // only moves back and blanks (12, 6).
  const std::vector<vcon::Event>& events = vcon::events();
  ASSERT_GE(events.size(), 3u);
  const vcon::Event& key = events[events.size() - 3];
  const vcon::Event& locate = events[events.size() - 2];
  const vcon::Event& blank = events.back();
  EXPECT_EQ(key.kind, 'K');
  EXPECT_EQ(locate.kind, 'L');
  EXPECT_EQ(blank.kind, 'P');
  EXPECT_EQ(blank.col, 12);
  EXPECT_EQ(blank.row, 6);

  run = run_field(10, r, keys_of("abcdef\bz\r"));
  EXPECT_EQ(vcon::cell(12, 6).code, 'z');
  expect_cursor(13, 6);
  EXPECT_EQ(run.buffer, bytes_then_fill({'a', 'b', 'c', 'd', 'e', 'z', 0, 0, 0, 0}));
}

TEST(ConField, BackspaceGoesBackAcrossARowEnd) {
  // Three cells a row: "abcd" puts d at the start of row 6.
  const Rect r{10, 5, 13, 8};
  run_field(20, r, keys_of("abcd\b"));
  expect_cursor(10, 6);
  EXPECT_EQ(vcon::cell(10, 6).code, 0x20);

  run_field(20, r, keys_of("abcd\b\b"));
  expect_cursor(12, 5);
  EXPECT_EQ(vcon::cell(12, 5).code, 0x20);
  EXPECT_EQ(vcon::cell(12, 5).attr, field_attr);

  const FieldRun run = run_field(20, r, keys_of("abcd\b\bxy\r"));
  EXPECT_EQ(vcon::cell(12, 5).code, 'x');
  EXPECT_EQ(vcon::cell(10, 6).code, 'y');
  expect_cursor(11, 6);
  EXPECT_EQ(run.buffer[0], 'a');
  EXPECT_EQ(run.buffer[2], 'x');
  EXPECT_EQ(run.buffer[3], 'y');
  EXPECT_EQ(run.buffer[4], 0);
}

TEST(ConField, BackspaceInAnEmptyFieldOnlyRepeatsTheBlank) {
  run_field(5, {12, 11, 65, 24}, {8, 8});
  const std::vector<vcon::Event>& events = vcon::events();
  // Locate and blank, then for each key its read and the repeated blank.
  const std::string kinds = "LPKPKP";
  ASSERT_EQ(events.size(), kinds.size());
  for (size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(events[i].kind, kinds[i]) << i;
    if (events[i].kind == 'P') {
      EXPECT_EQ(events[i].col, 12);
      EXPECT_EQ(events[i].row, 11);
      EXPECT_EQ(events[i].code, 0x20);
    }
  }
}

TEST(ConField, ExtendedKeysDrawNothing) {
  run_field(10, {10, 5, 20, 6}, {'a', up_arrow, left_arrow, f1, del});
  const std::vector<vcon::Event>& events = vcon::events();
  ASSERT_GE(events.size(), 4u);
  for (size_t i = events.size() - 4; i < events.size(); ++i)
    EXPECT_EQ(events[i].kind, 'K');
  expect_cursor(11, 5);
}

TEST(ConField, EachKeyCostsAtMostOneLocateAndTwoPuts) {
  // Typing, dropping, erasing across row ends and past the last row.
  std::vector<uint16_t> keys = keys_of("abcdefg\b\b\b\bxyz\b");
  keys.push_back(up_arrow);
  for (const uint16_t k : keys_of("\b\b\b\b\b\b\b\r"))
    keys.push_back(k);
  run_field(10, {10, 5, 13, 7}, keys);
  const std::vector<vcon::Event>& events = vcon::events();
  size_t locates = 0;
  size_t puts = 0;
  size_t key_reads = 0;
  for (const vcon::Event& e : events) {
    if (e.kind == 'K') {
      if (key_reads > 0) {
        EXPECT_LE(locates, 1u) << "after key " << key_reads;
        EXPECT_LE(puts, 2u) << "after key " << key_reads;
      }
      ++key_reads;
      locates = 0;
      puts = 0;
    } else if (e.kind == 'L') {
      ++locates;
    } else {
      ++puts;
    }
  }
  EXPECT_EQ(key_reads, keys.size());
}

}  // namespace
