#include "patch/pace.h"

#include <time.h>

#include <algorithm>
#include <cstdint>

namespace {

constexpr int64_t delay_ns = 500'000'000;   // nothing shown before
constexpr int64_t period_ns = 250'000'000;  // then a few updates a second

// The monotonic clock in nanoseconds, or -1 when it cannot be read.
int64_t now_ns() {
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return -1;
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

ProgressPace progress_start() {
  return ProgressPace{now_ns(), 0, false};
}

bool progress_due(ProgressPace& pace) {
  if (pace.started_ns < 0) return false;
  const int64_t now = now_ns();
  if (now < 0 || now - pace.started_ns < delay_ns) return false;
  if (pace.shown && now - pace.shown_ns < period_ns) return false;
  pace.shown = true;
  pace.shown_ns = now;
  return true;
}

int progress_percent(int64_t position, int64_t size) {
  if (size <= 0 || position >= size) return 100;
  // position * 100 could overflow near 2^63: divide first when it would. Only
  // the end is 100%.
  const int64_t percent =
      position > INT64_MAX / 100 ? position / (size / 100) : position * 100 / size;
  return static_cast<int>(std::min(percent, int64_t{99}));
}
