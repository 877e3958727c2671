/*
 * Drives patch_dialog and patch_parse against the virtual console and compares what they draw,
 * store and answer with screens and values laid out here by hand. A dialog test resets the
 * console, scripts the keys and runs the dialog; it then reads the final cells, or replays the
 * events log to see the screen as it stood at a chosen key read. The console and its log are
 * shared by the tests, so vcon::reset() must come before the keys are scripted. The parse table
 * fills its requests directly and looks at the result, the numbers and the messages.
 */
#include "patch/dialog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "conkit/virtual_console.h"

namespace {

using Grid = std::array<std::array<vcon::Cell, 80>, 25>;

// An attribute byte holds the background in its high four bits and the foreground in its low four:
// red (4) on white (15) is F4h.
constexpr uint8_t screen_attr = 0x0F;  // white on black
constexpr uint8_t form_attr = 0xF4;    // red on white
constexpr uint8_t inside_attr = 0xFF;  // white on white
constexpr uint8_t wait_attr = 0x3F;    // white on cyan
// Put into a request's texts beforehand, so that a byte the dialog never wrote can be told from
// one it set to 0.
constexpr uint8_t fill = 0xEE;

// Capital Cyrillic letters written in UTF-8 become their code-page-866 bytes
// (А-П 80h-8Fh, Р-Я 90h-9Fh); ASCII stays as it is.
std::string cp866_capitals(const std::string& utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size(); ++i) {
    const auto b = static_cast<uint8_t>(utf8[i]);
    if (b == 0xD0) {
      // The second byte is taken here, so the loop steps over both. А is D0h 90h and gives 80h, Я
      // is D0h AFh and gives 9Fh. A letter led by D1h would pass through as two bytes, so the
      // texts must keep to the capitals.
      const auto next = static_cast<uint8_t>(utf8[++i]);
      out.push_back(static_cast<char>(0x80 + (next - 0x90)));
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  return out;
}

const std::string prompt1 = cp866_capitals("ВВЕДИТЕ ФРАГМЕНТ, КОТОРЫЙ МЫ ИЩЕМ:");
const std::string prompt2 =
    cp866_capitals("А ТЕПЕРЬ СМЕЩЕНИЕ ЗАМЕНЯЕМОГО ЗНАКА ОТ НАЧАЛА ФРАГМЕНТА:");
const std::string prompt3 = cp866_capitals("А ТЕПЕРЬ ASCII-КОД ВСТАВЛЯЕМОГО ЗНАКА:");
const std::string wait_text = cp866_capitals("ПОДОЖДИТЕ.");

// at() throws for a cell outside the 80x25 grid, so a wrong layout fails the test instead of
// writing elsewhere.
void put(Grid& g, int col, int row, uint8_t code, uint8_t attr) {
  g.at(row).at(col) = {code, attr};
}

// There is no wrapping: a text that takes several rows is put in one call for each row.
void put_text(Grid& g, int col, int row, const std::string& text, uint8_t attr) {
  for (size_t i = 0; i < text.size(); ++i) {
    put(g, col + static_cast<int>(i), row, static_cast<uint8_t>(text[i]), attr);
  }
}

// A box from the layout: border pieces top-left, top-right, bottom-right,
// bottom-left, horizontal, vertical; then the inside blank in `inside`.
void put_box(Grid& g, int left, int top, int right, int bottom, const std::string& pieces,
             uint8_t attr, uint8_t inside) {
  for (int y = top; y <= bottom; ++y) {
    for (int x = left; x <= right; ++x) {
      const bool edge_row = y == top || y == bottom;
      const bool edge_col = x == left || x == right;
      uint8_t code = 0x20;
      if (edge_row && edge_col) {
        // The index follows the order of `pieces`, clockwise from the top left: the bottom-left
        // corner is neither at the top nor at the right, so it takes piece 3, C0h in the single
        // frame.
        code = static_cast<uint8_t>(pieces[y == top ? (x == left ? 0 : 1) : (x == right ? 2 : 3)]);
      } else if (edge_row) {
        code = static_cast<uint8_t>(pieces[4]);
      } else if (edge_col) {
        code = static_cast<uint8_t>(pieces[5]);
      }
      put(g, x, y, code, edge_row || edge_col ? attr : inside);
    }
  }
}

// The screen as it stands at some moment: replays the writes of the events log
// up to (not including) event `end`.
Grid screen_at(size_t end) {
  // Cells that no write has reached yet keep their initial value, so a moment should be looked at
  // only where something has been drawn before it.
  Grid g{};
  const std::vector<vcon::Event>& events = vcon::events();
  for (size_t i = 0; i < end && i < events.size(); ++i) {
    // Only the puts change a cell; the log's locates and key reads are passed over.
    if (events[i].kind == 'P')
      g.at(events[i].row).at(events[i].col) = {events[i].code, events[i].attr};
  }
  return g;
}

Grid current_screen() {
  Grid g{};
  for (uint8_t row = 0; row < 25; ++row) {
    for (uint8_t col = 0; col < 80; ++col)
      g[row][col] = vcon::cell(col, row);
  }
  return g;
}

// Compares two screens cell by cell, naming the first differences.
void expect_screen(const Grid& actual, const Grid& expected) {
  // Counts every difference but names only the first ten, so that a shifted screen does not bury
  // the output under up to 2,000 failures.
  int differences = 0;
  for (int row = 0; row < 25; ++row) {
    for (int col = 0; col < 80; ++col) {
      const vcon::Cell& a = actual[row][col];
      const vcon::Cell& e = expected[row][col];
      if (a == e) continue;
      if (++differences <= 10) {
        ADD_FAILURE() << "cell " << col << "," << row << ": code " << int{a.code} << " attr "
                      << int{a.attr} << ", expected code " << int{e.code} << " attr "
                      << int{e.attr};
      }
    }
  }
  EXPECT_EQ(differences, 0);
}

// Indexes in the events log of the key reads.
std::vector<size_t> key_reads() {
  // Entry k belongs to the k-th scripted key, counted from 0. Given to screen_at, it yields the
  // screen as it stood when that key was awaited, before the key had any effect.
  std::vector<size_t> reads;
  const std::vector<vcon::Event>& events = vcon::events();
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].kind == 'K') reads.push_back(i);
  }
  return reads;
}

PatchRequest filled_request() {
  PatchRequest r;
  r.fragment.fill(fill);
  r.offset_text.fill(fill);
  r.code_text.fill(fill);
  return r;
}

// Reads up to the first NUL, so it also relies on the dialog having ended the text inside its
// array.
std::string text_of(const uint8_t* bytes) {
  return reinterpret_cast<const char*>(bytes);
}

TEST(PatchDialog, FinishedScreenCellByCell) {
  // 60 characters: row 7 full, then 7 on row 8.
  std::string fragment;
  // Every second character is AFh, a code above 7Fh, to show that such bytes reach both the screen
  // and the request unchanged.
  for (int i = 0; i < 60; ++i)
    fragment.push_back(static_cast<char>(i % 2 ? 0xAF : 'a' + i % 26));
  vcon::reset();
  // Each "\r" is the Enter that ends one field: the fragment, the offset, then the code.
  vcon::script_text(fragment + "\r12\r65\r");
  PatchRequest request = filled_request();
  patch_dialog(request);

  Grid expected{};
  for (auto& row : expected)
    row.fill({0x20, screen_attr});
  // The expected screen is built in the order of the layers: the form, the texts over it, then the
  // wait box over both.
  put_box(expected, 10, 5, 70, 15, "\xDA\xBF\xD9\xC0\xC4\xB3", form_attr, inside_attr);
  put_text(expected, 12, 6, prompt1, form_attr);
  put_text(expected, 12, 7, fragment.substr(0, 53), form_attr);
  put_text(expected, 12, 8, fragment.substr(53), form_attr);
  put(expected, 19, 8, 0x20, form_attr);  // the blank under the cursor at Enter
  put_text(expected, 12, 10, prompt2, form_attr);
  // The last blank is the cell under the cursor at Enter. It must be listed because its attribute
  // is F4h, while the untouched inside around it is FFh; the code 20h is the same in both.
  put_text(expected, 12, 11, "12 ", form_attr);
  put_text(expected, 12, 12, prompt3, form_attr);
  put_text(expected, 12, 13, "65 ", form_attr);
  // Comes after the prompts because it covers columns 50-65 of row 10, where the second prompt
  // runs from column 12 to 67.
  put_box(expected, 50, 9, 65, 13, "\xC9\xBB\xBC\xC8\xCD\xBA", wait_attr, wait_attr);
  put_text(expected, 53, 11, wait_text, wait_attr);
  expect_screen(current_screen(), expected);

  // The second prompt still shows left and right of the wait box.
  EXPECT_EQ(vcon::cell(49, 10).code, static_cast<uint8_t>(prompt2[37]));
  // The prompt's character i stands at column 12 + i, so column 67 shows character 55, its last.
  EXPECT_EQ(vcon::cell(67, 10).code, static_cast<uint8_t>(prompt2[55]));

  EXPECT_EQ(text_of(request.fragment.data()), fragment);
  EXPECT_EQ(text_of(request.offset_text.data()), "12");
  EXPECT_EQ(text_of(request.code_text.data()), "65");
  // All the scripted keys must have been read, the third Enter included.
  EXPECT_EQ(vcon::keys_left(), 0u);
}

TEST(PatchDialog, EachPromptAppearsInItsTurn) {
  vcon::reset();
  vcon::script_text("ab\r1\r2\r");
  PatchRequest request = filled_request();
  patch_dialog(request);
  const std::vector<size_t> reads = key_reads();
  // Two letters, two digits and three Enters make 7 reads. This is an ASSERT because the moments
  // below index `reads` up to 6.
  ASSERT_EQ(reads.size(), 7u);

  struct Moment {
    const char* name;
    size_t key;        // the key read at which the screen is looked at
    uint8_t col, row;  // where the cursor stands
    bool second_prompt, third_prompt, wait_box;
  };
  // The cursor shows how much has been typed: at the fragment's Enter two letters stand in columns
  // 12 and 13, so it waits at 14. A prompt must be there by the first key of its own field and not
  // at the Enter before.
  const std::vector<Moment> moments = {
      {"fragment's first key", 0, 12, 7, false, false, false},
      {"fragment's Enter", 2, 14, 7, false, false, false},
      {"offset's first key", 3, 12, 11, true, false, false},
      {"code's first key", 5, 12, 13, true, true, false},
      {"code's Enter", 6, 13, 13, true, true, false},
  };
  // What the place of a prompt must show before its turn: the form's own inside, not a cell left
  // from elsewhere.
  const vcon::Cell blank_inside{0x20, inside_attr};
  for (const Moment& m : moments) {
    SCOPED_TRACE(m.name);
    const Grid g = screen_at(reads[m.key]);
    EXPECT_EQ(vcon::events()[reads[m.key]].col, m.col);
    EXPECT_EQ(vcon::events()[reads[m.key]].row, m.row);
    EXPECT_EQ(g[6][12].code, static_cast<uint8_t>(prompt1[0]));
    // Columns 12-67 are the 56 characters of the second prompt; the third has 38 and ends at
    // column 49.
    for (int col = 12; col < 68; ++col) {
      const vcon::Cell second{static_cast<uint8_t>(prompt2[col - 12]), form_attr};
      EXPECT_EQ(g[10][col], m.second_prompt ? second : blank_inside) << col;
    }
    for (int col = 12; col < 50; ++col) {
      const vcon::Cell third{static_cast<uint8_t>(prompt3[col - 12]), form_attr};
      EXPECT_EQ(g[12][col], m.third_prompt ? third : blank_inside) << col;
    }
    // No moment expects the box, not even the last Enter: it may appear only once the third field
    // has ended.
    EXPECT_EQ(g[9][50].code == 0xC9, m.wait_box);
  }
}

TEST(PatchDialog, FullFieldsEndWithTheCursorPastTheirLastCell) {
  std::string fragment;
  // One character more than fits: the field has 140 bytes and the NUL takes one, so the 140th key
  // must be dropped. The other two fields get one digit too many in the same way.
  for (int i = 0; i < 140; ++i)
    fragment.push_back(static_cast<char>('A' + i % 26));
  vcon::reset();
  vcon::script_text(fragment + "\r12345\r123\r");
  PatchRequest request = filled_request();
  patch_dialog(request);
  const std::vector<size_t> reads = key_reads();
  // Each dropped key is still a read: 140 + 1, 5 + 1 and 3 + 1 make 151, so the Enters are reads
  // 140, 146 and 150.
  ASSERT_EQ(reads.size(), 151u);

  struct Stop {
    size_t key;
    uint8_t col, row;
  };
  // The first key of each field and its Enter.
  const std::vector<Stop> stops = {{0, 12, 7},    {140, 45, 9},  {141, 12, 11},
                                   {146, 16, 11}, {147, 12, 13}, {150, 14, 13}};
  // The fragment shows 53 characters a row, so its 139 fill rows 7 and 8 and put 33 on row 9, with
  // the cursor at 12 + 33 = 45. The offset keeps 4 digits and stops at 16, the code keeps 2 and
  // stops at 14.
  for (const Stop& s : stops) {
    EXPECT_EQ(vcon::events()[reads[s.key]].col, s.col) << "key " << s.key;
    EXPECT_EQ(vcon::events()[reads[s.key]].row, s.row) << "key " << s.key;
  }
  EXPECT_EQ(text_of(request.fragment.data()), fragment.substr(0, 139));
  EXPECT_EQ(text_of(request.offset_text.data()), "1234");
  EXPECT_EQ(text_of(request.code_text.data()), "12");
  // The fields write only their first 140, 5 and 3 bytes.
  for (size_t i = 140; i < request.fragment.size(); ++i)
    EXPECT_EQ(request.fragment[i], fill);
  for (size_t i = 5; i < request.offset_text.size(); ++i)
    EXPECT_EQ(request.offset_text[i], fill);
  for (size_t i = 3; i < request.code_text.size(); ++i)
    EXPECT_EQ(request.code_text[i], fill);
}

TEST(PatchDialog, EmptyFragmentIsTaken) {
  vcon::reset();
  vcon::script_text("\r\r\r");
  PatchRequest request = filled_request();
  patch_dialog(request);
  EXPECT_EQ(request.fragment[0], 0);
  // The field's last byte must be 0 as well, though it held EEh before: Enter alone still clears
  // the end of the field.
  EXPECT_EQ(request.fragment[139], 0);
  EXPECT_EQ(request.offset_text[0], 0);
  EXPECT_EQ(request.code_text[0], 0);
}

// The dialog says how it ended; the kit prints nothing of its own. A small
// screen is refused before anything is drawn; keys that end leave the form
// as far as it came.
TEST(PatchDialog, EndsCompleteOnASmallScreenOrWhenTheKeysEnd) {
  struct Case {
    const char* name;
    uint8_t columns, rows;
    std::string keys;
    DialogEnd end;
    bool drawn;
    bool wait_box;
  };
  // 80x24 is the smallest screen taken; one column or one row less is refused. In the last case
  // the code's digit has been typed but not its Enter, so the entry does not count as complete.
  const std::vector<Case> cases = {
      {"all three entries", 80, 25, "ab\r1\r2\r", DialogEnd::complete, true, true},
      {"24 rows are enough", 80, 24, "ab\r1\r2\r", DialogEnd::complete, true, true},
      {"79 columns are not", 79, 25, "ab\r1\r2\r", DialogEnd::screen_small, false, false},
      {"23 rows are not", 80, 23, "ab\r1\r2\r", DialogEnd::screen_small, false, false},
      {"keys end in the fragment", 80, 25, "ab", DialogEnd::keys_ended, true, false},
      {"keys end in the code", 80, 25, "ab\r1\r2", DialogEnd::keys_ended, true, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    vcon::reset();
    vcon::set_size(test.columns, test.rows);
    vcon::script_text(test.keys);
    PatchRequest request;
    EXPECT_EQ(patch_dialog(request), test.end);
    // An empty log means that a refused screen saw no locate, no put and no key read, although
    // keys were waiting.
    EXPECT_EQ(!vcon::events().empty(), test.drawn);
    // The box's top-left corner stands for the whole box, which only a complete dialog draws.
    EXPECT_EQ(vcon::cell(50, 9).code == 0xC9, test.wait_box);
    EXPECT_TRUE(vcon::messages().empty());
  }
}

TEST(PatchParse, AcceptsOrRefusesWithTheMessageBelowTheForm) {
  struct Case {
    std::string fragment, offset_text, code_text;
    ParseResult result;
    int32_t offset;
    uint8_t code;         // when accepted
    std::string message;  // when refused
  };
  const auto accepted = ParseResult::accepted;
  const auto refused = ParseResult::refused;
  const std::string negative = "Parameter 2 must be >0.\n";
  const std::string empty = "Parameter 1 must not be empty.\n";
  // The code keeps the low byte of its number: -1 gives 255 and -9 gives 256 - 9 = 247. A text
  // without a number counts as 0, which is accepted for the offset as for the code; only an offset
  // below 0 is refused.
  const std::vector<Case> cases = {
      {"x", " +1", "65", accepted, 1, 0x41, ""},
      {"x", "\t2", "", accepted, 2, 0, ""},
      {"x", "12x", "ab", accepted, 12, 0, ""},
      {"x", "9999", "99", accepted, 9999, 99, ""},
      {"x", "0", "-1", accepted, 0, 255, ""},
      {"x", "", "-9", accepted, 0, 247, ""},
      {"x", "-", "+", accepted, 0, 0, ""},
      {"x", "-0", "7", accepted, 0, 7, ""},
      {"\x1b\t", "1", "1", accepted, 1, 1, ""},
      {"x", "-1", "65", refused, -1, 0, negative},
      {"x", "-999", "65", refused, -999, 0, negative},
      {"", "5", "65", refused, 5, 0, empty},
      {"", "-1", "65", refused, -1, 0, negative},  // the offset is tested first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("fragment \"" + c.fragment + "\" offset \"" + c.offset_text + "\" code \"" +
                 c.code_text + "\"");
    vcon::reset();
    PatchRequest r;
    // The copies bring no NUL, so the end of each text rests on the bytes after it in `r` being 0.
    std::copy(c.fragment.begin(), c.fragment.end(), r.fragment.begin());
    std::copy(c.offset_text.begin(), c.offset_text.end(), r.offset_text.begin());
    std::copy(c.code_text.begin(), c.code_text.end(), r.code_text.begin());
    EXPECT_EQ(patch_parse(r), c.result);
    // Checked for refusals too: the offset is stored before it is judged.
    EXPECT_EQ(r.offset, c.offset);
    if (c.result == accepted) {
      EXPECT_EQ(r.code, c.code);
      EXPECT_TRUE(vcon::messages().empty());
      EXPECT_TRUE(vcon::events().empty());
    } else {
      // An ASSERT, since message 0 is read next. Row 17 lies two rows below the form's bottom
      // border.
      ASSERT_EQ(vcon::messages().size(), 1u);
      EXPECT_EQ(vcon::messages()[0].text, c.message);
      EXPECT_EQ(vcon::messages()[0].col, 10);
      EXPECT_EQ(vcon::messages()[0].row, 17);
    }
  }
}

TEST(PatchParse, RefusalLeavesTheFormOnTheScreen) {
  vcon::reset();
  vcon::script_text("abc\r-1\r65\r");
  PatchRequest request = filled_request();
  patch_dialog(request);
  // Taken after the dialog and before the parse, so that any cell the refusal changes shows up as
  // a difference. The message itself is looked for in the console's list of messages.
  const Grid before = current_screen();
  EXPECT_EQ(patch_parse(request), ParseResult::refused);
  expect_screen(current_screen(), before);
  ASSERT_EQ(vcon::messages().size(), 1u);
  EXPECT_EQ(vcon::messages()[0].col, 10);
  EXPECT_EQ(vcon::messages()[0].row, 17);
}

}  // namespace
