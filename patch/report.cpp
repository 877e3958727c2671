#include "patch/report.h"

#include <array>
#include <charconv>
#include <span>
#include <string_view>

#include "conkit/cells.h"
#include "patch/dialog.h"

namespace {

// "**********************\n"
constexpr std::string_view stars_line = "**********************\n";
static_assert(stars_line.size() == 23);

// "ЧИСЛО ЗАМЕН - " in code page 866.
constexpr std::array<uint8_t, 14> count_label = {0x97, 0x88, 0x91, 0x8B, 0x8E, ' ', 0x87,
                                                 0x80, 0x8C, 0x85, 0x8D, ' ',  '-', ' '};

// The count line: the label, `count` in decimal, and a line break.
std::string_view count_line(int64_t count, std::span<char, 40> text) {
  size_t used = 0;
  for (const uint8_t byte : count_label)
    text[used++] = static_cast<char>(byte);
  // 14 bytes of label, at most 20 of digits and sign, and the line break.
  char* const end = std::to_chars(text.data() + used, text.data() + text.size() - 1, count).ptr;
  *end = '\n';
  return {text.data(), static_cast<size_t>(end + 1 - text.data())};
}

}  // namespace

int patch_report(const ScanOutcome& outcome) {
  con_locate(patch_message_col, patch_message_row);
  if (outcome.end == ScanEnd::scan_fault) {
    con_message("File error.\n");
    return 1;
  }
  std::array<char, 40> text{};
  con_message(stars_line);
  con_message(count_line(outcome.count, text));
  if (outcome.end == ScanEnd::scan_stopped) {
    con_message("Interrupted.\n");
    return 128 + outcome.stop_signal;
  }
  return 0;
}
