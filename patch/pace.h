// The pace at which a long scan shows how far it has come, in the form's wait
// box and on the option mode's standard error alike: nothing in the first
// half second, then a few updates a second.
#pragma once

#include <cstdint>

struct ProgressPace {
  int64_t started_ns = -1;  // -1: the clock cannot be read, nothing is shown
  int64_t shown_ns = 0;
  bool shown = false;  // an update has been shown since the start
};

// A pace starting now.
ProgressPace progress_start();

// True when an update is due now; it then counts as shown.
bool progress_due(ProgressPace& pace);

// How far `position` is into `size`, 0-100.
int progress_percent(int64_t position, int64_t size);
