#include "conkit/screen_out.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "conkit/draw.h"
#include "conkit/virtual_console.h"

namespace {

std::string glyph_of(uint8_t code, Charset charset) {
  std::vector<uint8_t> out(max_glyph_bytes);
  out.resize(glyph_bytes(out, code, charset));
  return std::string(out.begin(), out.end());
}

std::string sgr_of(uint8_t attr) {
  std::vector<uint8_t> out(max_sgr_bytes);
  out.resize(sgr_bytes(out, attr));
  return std::string(out.begin(), out.end());
}

TEST(Glyphs, TablePoints) {
  const std::vector<std::pair<uint8_t, std::string>> cases = {
      {0x00, " "}, {0x01, "☺"}, {0x07, "•"}, {0x08, "◘"},      {0x0A, "◙"}, {0x0D, "♪"},
      {0x1B, "←"}, {0x1F, "▼"}, {0x20, " "}, {0x41, "A"},      {0x7E, "~"}, {0x7F, "⌂"},
      {0x80, "А"}, {0x8F, "П"}, {0x9F, "Я"}, {0xA0, "а"},      {0xAF, "п"}, {0xB0, "░"},
      {0xB3, "│"}, {0xBA, "║"}, {0xC4, "─"}, {0xC9, "╔"},      {0xD9, "┘"}, {0xDB, "█"},
      {0xDF, "▀"}, {0xE0, "р"}, {0xEF, "я"}, {0xF0, "Ё"},      {0xF1, "ё"}, {0xF7, "ў"},
      {0xF8, "°"}, {0xFC, "№"}, {0xFE, "■"}, {0xFF, "\u00A0"},
  };
  for (const auto& [code, utf8] : cases)
    EXPECT_EQ(glyph_of(code, Charset::utf8), utf8) << +code;
}

TEST(Glyphs, NoCodeIsDrawnAsAControl) {
  for (int code = 0; code < 256; ++code)
    for (const Charset charset : {Charset::utf8, Charset::cp866}) {
      const std::string bytes = glyph_of(static_cast<uint8_t>(code), charset);
      for (const char c : bytes) {
        const auto byte = static_cast<uint8_t>(c);
        EXPECT_FALSE(byte < 0x20 || byte == 0x7F) << "code " << code;
      }
    }
}

TEST(Glyphs, CodePage866TerminalGetsTheBytes) {
  EXPECT_EQ(glyph_of(0x8F, Charset::cp866), "\x8F");
  EXPECT_EQ(glyph_of(0xFF, Charset::cp866), "\xFF");
  EXPECT_EQ(glyph_of(0x00, Charset::cp866), " ");
  EXPECT_EQ(glyph_of(0x0D, Charset::cp866), "\xFE");
}

TEST(Glyphs, ReverseLookup) {
  EXPECT_EQ(cp866_from_char(U'A'), 0x41);
  EXPECT_EQ(cp866_from_char(U' '), 0x20);  // the space, never code 0
  EXPECT_EQ(cp866_from_char(U'Я'), 0x9F);
  EXPECT_EQ(cp866_from_char(U'▼'), 0x1F);
  EXPECT_EQ(cp866_from_char(U'€'), -1);
  EXPECT_EQ(cp866_from_char(U'\r'), -1);
  for (int code = 1; code < 256; ++code)
    EXPECT_EQ(cp866_from_char(cp866_glyph(static_cast<uint8_t>(code))), code) << code;
}

TEST(Colours, PcColoursAsAnsi) {
  // PC order: black blue green cyan red magenta brown grey, then bright.
  const std::vector<std::pair<uint8_t, uint8_t>> foreground = {
      {0, 30}, {1, 34}, {2, 32}, {3, 36},  {4, 31},  {5, 35},  {6, 33},
      {7, 37}, {8, 90}, {9, 94}, {12, 91}, {14, 93}, {15, 97},
  };
  for (const auto& [pc, sgr] : foreground) {
    EXPECT_EQ(sgr_foreground(pc), sgr) << +pc;
    EXPECT_EQ(sgr_background(pc), sgr + 10) << +pc;
  }
}

TEST(Colours, AttributeBytes) {
  const std::vector<std::pair<uint8_t, std::string>> cases = {
      {0x0F, "\x1b[97;40m"},   // white on black, the cleared screen
      {0xF4, "\x1b[31;107m"},  // red on white: the top bit is a bright background
      {0x3F, "\x1b[97;46m"},   // white on cyan
      {0xFF, "\x1b[97;107m"},
      {0x14, "\x1b[31;44m"},  // red on blue
      {0x87, "\x1b[37;100m"},
      {0x00, "\x1b[30;40m"},  // black on black: still explicit, never the default
  };
  for (const auto& [attr, sgr] : cases)
    EXPECT_EQ(sgr_of(attr), sgr) << +attr;
}

std::string render(const ShadowGrid& grid, uint8_t columns, uint8_t rows, uint8_t cursor_col,
                   uint8_t cursor_row, Charset charset = Charset::utf8) {
  std::vector<uint8_t> out(max_screen_bytes);
  Pen pen;
  out.resize(screen_bytes(out, pen, grid, columns, rows, cursor_col, cursor_row, charset));
  return std::string(out.begin(), out.end());
}

ShadowGrid grid_of_virtual_console() {
  ShadowGrid grid{};
  for (uint8_t row = 0; row < con_rows; ++row)
    for (uint8_t col = 0; col < con_columns; ++col)
      grid[row][col] = ScreenCell{vcon::cell(col, row).code, vcon::cell(col, row).attr};
  return grid;
}

std::string repeat(const std::string& piece, int count) {
  std::string text;
  for (int i = 0; i < count; ++i)
    text += piece;
  return text;
}

constexpr const char* cleared = "\x1b[0m\x1b[?7l\x1b[97;40m\x1b[2J\x1b[H";

// A screen drawn through the kit, rendered whole: only the cells that are not
// plain blanks are sent, the colours change only where they differ, and the
// cursor ends on its cell.
TEST(ScreenRender, WholeScreenOfTheVirtualConsole) {
  vcon::reset();
  con_blank(0, 0, 79, 24, 0);
  const uint8_t samples[] = {0x01, 0x0D, 0x8F, 0};
  con_text(samples, 0, 0, 4, 15);
  con_frame(50, 9, 65, 13, 2, 15, 3);
  const ShadowGrid grid = grid_of_virtual_console();

  std::string expected = cleared;
  expected += "\x1b[31;107m☺♪П";
  expected += "\x1b[10;51H\x1b[97;46m╔" + repeat("═", 14) + "╗";
  for (int row = 11; row <= 13; ++row)
    expected += "\x1b[" + std::to_string(row) + ";51H║" + repeat(" ", 14) + "║";
  expected += "\x1b[14;51H╚" + repeat("═", 14) + "╝";
  expected += "\x1b[13;65H";  // the frame leaves the cursor on (64, 12)
  EXPECT_EQ(render(grid, 80, 25, vcon::cursor_col(), vcon::cursor_row()), expected);
}

TEST(ScreenRender, TwentyFourRowsKeepTheLastRowInTheGridOnly) {
  ShadowGrid grid{};
  grid[24][0] = ScreenCell{'X', 0xF4};
  grid[23][79] = ScreenCell{'Y', 0xF4};
  const std::string shown = render(grid, 80, 24, 0, 24);
  EXPECT_EQ(shown, std::string(cleared) + "\x1b[24;80H\x1b[31;107mY");
  EXPECT_EQ(render(grid, 80, 25, 0, 24),
            std::string(cleared) + "\x1b[24;80H\x1b[31;107mY\x1b[25;1HX\x1b[25;1H");
}

TEST(ScreenRender, ColouredBlanksAndCodeZeroAreDrawn) {
  ShadowGrid grid{};
  grid[0][0] = ScreenCell{0, 0xFF};
  grid[0][1] = ScreenCell{' ', 0x0F};  // a plain blank: left to the clearing
  grid[0][2] = ScreenCell{0xFF, 0x0F};
  EXPECT_EQ(render(grid, 80, 25, 0, 0),
            std::string(cleared) + "\x1b[97;107m \x1b[1;3H\x1b[97;40m\u00A0\x1b[1;1H");
}

TEST(ScreenRender, CodePage866Terminal) {
  ShadowGrid grid{};
  grid[2][4] = ScreenCell{0x8F, 0x3F};
  grid[2][5] = ScreenCell{0x01, 0x3F};
  EXPECT_EQ(render(grid, 80, 25, 4, 2, Charset::cp866),
            std::string(cleared) + "\x1b[3;5H\x1b[97;46m\x8F\xFE\x1b[3;5H");
}

// Runs of cells: the pen saves moves and colour changes, and after the last
// column the position is taken afresh (the terminal keeps its cursor there).
TEST(CellRender, RunsAndTheLastColumn) {
  std::vector<uint8_t> out(4 * max_cell_bytes);
  Pen pen;
  size_t count = 0;
  count += cell_bytes(std::span(out).subspan(count), pen, 78, 3, {'a', 0x0F}, Charset::utf8);
  count += cell_bytes(std::span(out).subspan(count), pen, 79, 3, {'b', 0x0F}, Charset::utf8);
  count += cell_bytes(std::span(out).subspan(count), pen, 0, 4, {'c', 0x0F}, Charset::utf8);
  count += cell_bytes(std::span(out).subspan(count), pen, 1, 4, {'d', 0xF4}, Charset::utf8);
  EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<long>(count)),
            "\x1b[4;79H\x1b[97;40mab\x1b[5;1Hc\x1b[31;107md");
  EXPECT_EQ(pen.col, 2);
  EXPECT_EQ(pen.row, 4);
  EXPECT_EQ(move_bytes(out, pen, 2, 4), 0u);
}

// The buffer bounds are the longest output of each piece, reached exactly:
// a piece that grows past its bound, or a bound cut below what a piece
// writes, fails here before it overruns the terminal layer's buffer.
TEST(ScreenRender, EachBoundIsTheLongestOutputOfItsPiece) {
  std::array<uint8_t, 64> out{};
  size_t longest_glyph = 0;
  size_t longest_sgr = 0;
  for (unsigned code = 0; code < 256; ++code) {
    for (const Charset charset : {Charset::utf8, Charset::cp866})
      longest_glyph =
          std::max(longest_glyph, glyph_bytes(out, static_cast<uint8_t>(code), charset));
    longest_sgr = std::max(longest_sgr, sgr_bytes(out, static_cast<uint8_t>(code)));
  }
  size_t longest_move = 0;
  for (uint8_t row = 0; row < con_rows; ++row)
    for (uint8_t col = 0; col < con_columns; ++col) {
      Pen pen;
      longest_move = std::max(longest_move, move_bytes(out, pen, col, row));
    }
  Pen pen;
  EXPECT_EQ(longest_glyph, max_glyph_bytes);
  EXPECT_EQ(longest_sgr, max_sgr_bytes);
  EXPECT_EQ(longest_move, max_move_bytes);
  EXPECT_LE(clear_bytes(out, pen), max_clear_bytes);  // its colours are not the longest
}

// Every other cell drawn, each in other colours than the one before: every
// drawn cell needs a move, a colour change and its glyph, as the bound counts.
TEST(ScreenRender, SparseCellsInChangingColoursStayWithinTheBound) {
  ShadowGrid grid{};
  for (uint8_t row = 0; row < con_rows; ++row)
    for (uint8_t col = 0; col < con_columns; col += 2) {
      const auto attr = static_cast<uint8_t>((row + col / 2) % 2 ? 0xF4 : 0xE9);
      grid[row][col] = ScreenCell{0xDB, attr};
    }
  const size_t size = render(grid, 80, 25, 79, 24).size();
  EXPECT_LE(size, max_screen_bytes);
  // Each drawn cell: ESC [ row ; col H (5-8 bytes), ESC [ 9x ; 10x m (9), 3.
  EXPECT_GT(size, size_t{40} * 25 * (5 + 9 + 3));
}

}  // namespace
