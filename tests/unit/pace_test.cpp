#include "patch/pace.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

TEST(ProgressPercent, WholeRangeOfPositionsAndSizes) {
  struct Case {
    int64_t position, size;
    int percent;
  };
  const std::vector<Case> cases = {
      {0, 1000, 0},
      {370, 1000, 37},
      {999, 1000, 99},
      {1000, 1000, 100},
      {5, 0, 100},  // a file that has no size
      {int64_t{1} << 40, int64_t{1} << 41, 50},
      {INT64_MAX / 2, INT64_MAX, 50},  // past where position * 100 fits in 64 bits
      {INT64_MAX - 1, INT64_MAX, 99},  // only the end is 100%
  };
  for (const Case& c : cases)
    EXPECT_EQ(progress_percent(c.position, c.size), c.percent) << c.position << " " << c.size;
}

TEST(ProgressPace, NothingDueInTheFirstHalfSecond) {
  ProgressPace pace = progress_start();
  ASSERT_GE(pace.started_ns, 0);
  EXPECT_FALSE(progress_due(pace));
  pace.started_ns -= 600'000'000;  // as if started 0.6 s ago
  EXPECT_TRUE(progress_due(pace));
  EXPECT_FALSE(progress_due(pace)) << "the next one waits its period";
  pace.shown_ns -= 300'000'000;
  EXPECT_TRUE(progress_due(pace));
  ProgressPace no_clock;
  EXPECT_FALSE(progress_due(no_clock));
}

}  // namespace
