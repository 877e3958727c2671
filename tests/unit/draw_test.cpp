/*
 * Checks con_blank, con_text and con_frame by the exact list of locates and puts they leave in the
 * virtual console's log, not just by the final picture. A test resets the console, makes one
 * drawing call and hands the expected cells, in drawing order, to expect_writes; the blanks helper
 * lists the cells of a filled rectangle. The log and the cursor are shared state, so each case
 * needs its own reset. The cursor is often checked at the end because it must rest on the last
 * cell written.
 */
#include "conkit/draw.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conkit/cells.h"
#include "conkit/virtual_console.h"

namespace {

// One cell as the drawing routines must write it: con_locate(col, row), then
// con_put(code) with the attribute byte.
struct Written {
  uint8_t col;
  uint8_t row;
  uint8_t code;
  // Background in the high four bits, foreground in the low four: colours (4, 15) give F4h.
  uint8_t attr;
};

// Checks that the events are exactly one locate and one put for each expected
// cell, in the expected order.
void expect_writes(const std::vector<Written>& expected) {
  const std::vector<vcon::Event>& events = vcon::events();
  // Cell i owns events 2i and 2i + 1, so one locate too many would shift all that follow. The
  // ASSERT keeps the loop inside the log; it leaves only this helper, and the calling test goes
  // on.
  ASSERT_EQ(events.size(), 2 * expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const Written& w = expected[i];
    const vcon::Event& locate = events[2 * i];
    const vcon::Event& put = events[2 * i + 1];
    EXPECT_EQ(locate.kind, 'L') << "write " << i;
    EXPECT_EQ(locate.col, w.col) << "write " << i;
    EXPECT_EQ(locate.row, w.row) << "write " << i;
    EXPECT_EQ(put.kind, 'P') << "write " << i;
    EXPECT_EQ(put.col, w.col) << "write " << i;
    EXPECT_EQ(put.row, w.row) << "write " << i;
    EXPECT_EQ(put.code, w.code) << "write " << i << " at " << int{w.col} << "," << int{w.row};
    EXPECT_EQ(put.attr, w.attr) << "write " << i << " at " << int{w.col} << "," << int{w.row};
  }
}

// The blanks of an inclusive rectangle, row by row, left to right.
std::vector<Written> blanks(int left, int top, int right, int bottom, uint8_t attr) {
  // An edge that lies past its opposite gives an empty list, which expect_writes takes as "nothing
  // may be written".
  std::vector<Written> cells;
  for (int y = top; y <= bottom; ++y) {
    for (int x = left; x <= right; ++x) {
      cells.push_back({static_cast<uint8_t>(x), static_cast<uint8_t>(y), 0x20, attr});
    }
  }
  return cells;
}

std::vector<uint8_t> text_of(const std::string& s) {
  std::vector<uint8_t> bytes(s.begin(), s.end());
  // The drawing routines find the end of a text by its NUL, which a copy of the string's
  // characters lacks.
  bytes.push_back(0);
  return bytes;
}

TEST(ConBlank, WholeScreenWhiteOnBlackEndingBottomRight) {
  vcon::reset();
  con_blank(0, 0, 79, 24, 0);
  expect_writes(blanks(0, 0, 79, 24, 0x0F));
  // Putting the last of the 2,000 cells must not move the cursor on to a next row.
  EXPECT_EQ(vcon::cursor_col(), 79);
  EXPECT_EQ(vcon::cursor_row(), 24);
}

TEST(ConBlank, ForegroundIsAlwaysWhite) {
  struct Case {
    uint8_t bg;
    uint8_t attr;
  };
  // Only the low four bits of the background count: 18 is 12h, so it acts as 2 and gives 2Fh.
  const std::vector<Case> cases = {{0, 0x0F}, {3, 0x3F}, {15, 0xFF}, {18, 0x2F}};
  for (const Case& c : cases) {
    vcon::reset();
    con_blank(5, 2, 7, 3, c.bg);
    expect_writes(blanks(5, 2, 7, 3, c.attr));
  }
}

TEST(ConBlank, EmptyRectangleWritesNothing) {
  struct Case {
    uint8_t left, top, right, bottom;
  };
  // Left past right, top past bottom, then both at once.
  const std::vector<Case> cases = {{11, 6, 10, 6}, {10, 7, 10, 6}, {79, 24, 0, 0}};
  for (const Case& c : cases) {
    vcon::reset();
    // Puts the cursor at a known place, so that a call that should do nothing can be seen to leave
    // it there.
    con_locate(3, 4);
    con_blank(c.left, c.top, c.right, c.bottom, 0);
    EXPECT_EQ(vcon::events().size(), 1u);  // the locate above
    EXPECT_EQ(vcon::cursor_col(), 3);
    EXPECT_EQ(vcon::cursor_row(), 4);
  }
}

TEST(ConText, PlacesCharactersWrappingAtTheStartColumn) {
  struct Case {
    const char* name;
    std::string text;
    uint8_t col, row;
    // Where each drawn character goes; the characters not listed are passed over.
    std::vector<std::pair<int, int>> cells;
  };
  // n cells down one column.
  auto down = [](int col, int row, int n) {
    // With 79 as the start column each row has room for one character, and the next one wraps to
    // column 79 again.
    std::vector<std::pair<int, int>> cells;
    for (int r = row; r < row + n; ++r)
      cells.emplace_back(col, r);
    return cells;
  };
  std::vector<Case> cases;
  {
    // Row 6 takes 68 characters in columns 12-79; the other 32 go to columns 12-43 of row 7, not
    // to column 0.
    Case c{"100 characters from (12, 6)", std::string(100, 'x'), 12, 6, {}};
    // The codes run from 21h to 7Ah before they repeat, so a lost or swapped character shows.
    for (int i = 0; i < 100; ++i)
      c.text[i] = static_cast<char>('!' + i % 90);
    for (int x = 12; x <= 79; ++x)
      c.cells.emplace_back(x, 6);
    for (int x = 12; x <= 43; ++x)
      c.cells.emplace_back(x, 7);
    cases.push_back(c);
  }
  cases.push_back({"from column 79: down the column", "abcde", 79, 3, down(79, 3, 5)});
  // Only three of the five characters have a row left; the other two are dropped and nothing
  // scrolls.
  cases.push_back({"from column 79 on row 22: rows 22-24 only", "abcde", 79, 22, down(79, 22, 3)});
  {
    // Columns 10-79 hold 70 of the 75 characters.
    Case c{"from row 24: what fits on the row", std::string(75, 'r'), 10, 24, {}};
    for (int x = 10; x <= 79; ++x)
      c.cells.emplace_back(x, 24);
    cases.push_back(c);
  }
  cases.push_back({"from row 25: nothing", "abc", 0, 25, {}});
  cases.push_back({"no character is a control",
                   "\n\r\x08\x07\x1b",
                   40,
                   12,
                   {{40, 12}, {41, 12}, {42, 12}, {43, 12}, {44, 12}}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vcon::reset();
    const std::vector<uint8_t> text = text_of(c.text);
    con_text(text.data(), c.col, c.row, 4, 15);
    std::vector<Written> expected;
    for (size_t i = 0; i < c.cells.size(); ++i) {
      // Cell i takes character i, so the characters passed over can only be those at the end of
      // the text.
      expected.push_back({static_cast<uint8_t>(c.cells[i].first),
                          static_cast<uint8_t>(c.cells[i].second), text[i], 0xF4});
    }
    expect_writes(expected);
    if (!c.cells.empty()) {
      EXPECT_EQ(vcon::cursor_col(), c.cells.back().first);
      EXPECT_EQ(vcon::cursor_row(), c.cells.back().second);
    }
  }
}

TEST(ConText, EmptyTextLeavesTheCursor) {
  vcon::reset();
  con_locate(30, 8);
  // The 'x' after the first NUL would be drawn if the routine read past the end.
  const uint8_t empty[] = {0, 'x', 0};
  con_text(empty, 12, 6, 4, 15);
  EXPECT_EQ(vcon::events().size(), 1u);
  EXPECT_EQ(vcon::cursor_col(), 30);
  EXPECT_EQ(vcon::cursor_row(), 8);
}

TEST(ConFrame, DoubleBorderClockwiseThenInside) {
  vcon::reset();
  con_frame(50, 9, 65, 13, 2, 15, 3);
  // The order matters as much as the cells: the border takes 38 writes from the top-left corner
  // round to the one below it, then the inside takes 14 x 3 = 42.
  std::vector<Written> expected;
  auto add = [&](int col, int row, uint8_t code) {
    expected.push_back({static_cast<uint8_t>(col), static_cast<uint8_t>(row), code, 0x3F});
  };
  add(50, 9, 0xC9);  // ╔
  for (int x = 51; x <= 64; ++x)
    add(x, 9, 0xCD);  // ═
  add(65, 9, 0xBB);   // ╗
  for (int y = 10; y <= 12; ++y)
    add(65, y, 0xBA);  // ║
  add(65, 13, 0xBC);   // ╝
  for (int x = 64; x >= 51; --x)
    add(x, 13, 0xCD);  // ═, right to left
  add(50, 13, 0xC8);   // ╚
  for (int y = 12; y >= 10; --y)
    add(50, y, 0xBA);  // ║, bottom to top
  for (const Written& w : blanks(51, 10, 64, 12, 0x3F))
    expected.push_back(w);
  expect_writes(expected);
  // The inside comes last, so the cursor rests on its bottom-right cell and not on the border.
  EXPECT_EQ(vcon::cursor_col(), 64);
  EXPECT_EQ(vcon::cursor_row(), 12);
}

TEST(ConFrame, SingleBorderPiecesAndWhiteInside) {
  vcon::reset();
  con_frame(10, 5, 12, 7, 1, 4, 15);
  // The middle of the second row is the one inside cell, a blank.
  const std::vector<std::string> rows = {"\xDA\xC4\xBF", "\xB3 \xB3", "\xC0\xC4\xD9"};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      const vcon::Cell& cell =
          vcon::cell(static_cast<uint8_t>(10 + c), static_cast<uint8_t>(5 + r));
      EXPECT_EQ(cell.code, static_cast<uint8_t>(rows[r][c])) << c << "," << r;
      // The border takes (fg, bg); the inside is white on bg whatever fg is.
      EXPECT_EQ(cell.attr, (r == 1 && c == 1) ? 0xFF : 0xF4) << c << "," << r;
    }
  }
  // Nine cells with a locate and a put each: a cell written twice would leave the same picture but
  // fail here.
  EXPECT_EQ(vcon::events().size(), 2u * 9);
}

TEST(ConFrame, TwoByTwoIsFourCornersOnly) {
  struct Case {
    uint8_t style;
    std::vector<uint8_t> corners;  // top-left, top-right, bottom-right, bottom-left
  };
  // At this size the edges between the corners and the inside are both empty, and the cursor stays
  // on the bottom-left corner, the last one drawn.
  const std::vector<Case> cases = {{1, {0xDA, 0xBF, 0xD9, 0xC0}}, {2, {0xC9, 0xBB, 0xBC, 0xC8}}};
  for (const Case& c : cases) {
    vcon::reset();
    con_frame(30, 20, 31, 21, c.style, 4, 15);
    expect_writes({{30, 20, c.corners[0], 0xF4},
                   {31, 20, c.corners[1], 0xF4},
                   {31, 21, c.corners[2], 0xF4},
                   {30, 21, c.corners[3], 0xF4}});
    EXPECT_EQ(vcon::cursor_col(), 30);
    EXPECT_EQ(vcon::cursor_row(), 21);
  }
}

TEST(ConFrame, OtherStylesOnlyBlankTheInside) {
  // Values on both sides of the two known styles, and the largest a byte holds.
  for (const uint8_t style : {0, 3, 255}) {
    SCOPED_TRACE(int{style});
    vcon::reset();
    con_frame(0, 0, 79, 24, style, 4, 3);
    // The inside leaves out the outermost rows and columns, which must stay unwritten when there
    // is no border. The foreground 4 has no effect: the blanks are white on 3.
    expect_writes(blanks(1, 1, 78, 23, 0x3F));
    EXPECT_EQ(vcon::cursor_col(), 78);
    EXPECT_EQ(vcon::cursor_row(), 23);
  }
}

}  // namespace
