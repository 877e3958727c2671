#include "patch/form_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>
#include <vector>

#include "cli/options.h"
#include "conkit/bytes.h"
#include "conkit/cells.h"
#include "conkit/draw.h"
#include "fileio/fileio.h"
#include "patch/dialog.h"
#include "patch/pace.h"
#include "patch/report.h"
#include "scan/scan.h"

namespace {

// The wait box's empty row, where the progress of a long scan is shown.
constexpr uint8_t progress_row = 12;
constexpr uint8_t progress_left = 51;
constexpr uint8_t progress_right = 64;
constexpr uint8_t progress_fg = 15;
constexpr uint8_t progress_bg = 3;
// What the progress display keeps between blocks of the scan.
struct Progress {
  ProgressPace pace;
  bool drawn = false;  // the percentage is on the wait box
};

// Draws " NN%" centred on the wait box's empty row.
void show_percent(int64_t position, int64_t size) {
  const int percent = progress_percent(position, size);
  constexpr uint8_t width = 4;  // up to "100%"
  std::array<char, width + 1> text = {' ', ' ', ' ', '%', 0};
  // Right-aligned digits before the '%'.
  std::array<char, 3> digits{};
  char* const end = std::to_chars(digits.data(), digits.data() + digits.size(), percent).ptr;
  const auto length = static_cast<size_t>(end - digits.data());
  std::copy(digits.data(), end, text.data() + (width - 1 - length));
  constexpr uint8_t col = progress_left + (progress_right - progress_left + 1 - width) / 2;
  con_text(reinterpret_cast<const uint8_t*>(text.data()), col, progress_row, progress_fg,
           progress_bg);
  con_flush();
}

void on_progress(void* context, int64_t position, int64_t size) {
  if (!con_screen_shown()) return;
  Progress& progress = *static_cast<Progress*>(context);
  if (!progress_due(progress.pace)) return;
  show_percent(position, size);
  progress.drawn = true;
}

// Leaves the wait box exactly as the dialog drew it.
void clear_progress(Progress& progress) {
  if (!progress.drawn) return;
  con_blank(progress_left, progress_row, progress_right, progress_row, progress_bg);
  progress.drawn = false;
}

}  // namespace

int patch_open(const char* name, bool read_only) {
  const int fd = open_existing(name, read_only);
  if (fd < 0) con_message("No file-sourse.\n");
  return fd;
}

namespace {

// Sets `scanned` once the scan has all it needs and starts.
int scan_and_report(int fd, std::span<const uint8_t> pattern, const PatchRequest& request,
                    const FormRun& run, bool& scanned) {
  Progress progress{progress_start(), false};
  ScanControl control;
  control.stop = con_catch_interrupts();
  control.progress = on_progress;
  control.progress_context = &progress;
  control.sink = run.sink;
  control.dry_run = run.dry_run;
  const ScanWindow window = patch_window(pattern.size(), control);
  scanned = true;
  const ScanOutcome outcome =
      patch_scan(fd, literal_pattern(pattern), window.span, request.offset, request.code, control);
  clear_progress(progress);
  return patch_report(outcome);
}

// The message and status of a dialog that did not complete; the file is
// untouched.
int dialog_failure(DialogEnd end) {
  if (end == DialogEnd::screen_small) {
    con_message("The screen must be at least 80x24.\n");
    return 3;
  }
  con_locate(patch_message_col, patch_message_row);
  con_message("Keyboard input ended.\n");
  return 3;
}

}  // namespace

int patch_form(int fd, const FormRun& run, bool& scanned) {
  scanned = false;
  if (!con_start()) {
    close(fd);
    print_message(run.kind->name, {"cannot catch the signals that restore the terminal"});
    return 3;
  }
  PatchRequest request;
  const DialogEnd end = patch_dialog(request);
  // A refused request leaves the file untouched.
  if (end != DialogEnd::complete) {
    close(fd);
    return dialog_failure(end);
  }
  if (patch_parse(request) == ParseResult::refused) {
    close(fd);
    return 2;
  }
  const std::span<const uint8_t> fragment(request.fragment.data(),
                                          sz_length(request.fragment.data()));
  std::vector<uint8_t> pattern(run.kind->pattern_room(fragment.size()));
  pattern.resize(run.kind->build(fragment, run.filler, pattern));
  return scan_and_report(fd, pattern, request, run, scanned);
}
