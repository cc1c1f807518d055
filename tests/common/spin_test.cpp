#include <gtest/gtest.h>

#include <chrono>

#include "common/aSpin.h"

namespace {

using std::chrono::milliseconds;

// What the spins of one while came to, in the order they came: spins that
// found their event, then late yields, each a microsecond after the last.
struct SpinRecord {
  const char* what;
  int found;
  int lost;
  bool paused;
};

class SpinPause : public ::testing::TestWithParam<SpinRecord> {};

// Each record plays in a while of its own, far from the others' and from the
// clock's present, so that the process-wide counts of one never meet another's.
aSpinClock::time_point farAhead() {
  static int records = 0;
  return aSpinClock::now() + std::chrono::hours(1) + std::chrono::seconds(10) * ++records;
}

TEST_P(SpinPause, PausesEveryWaiterOnlyWhenLateYieldsAreNoLongerRare) {
  const SpinRecord& record = GetParam();
  auto now = farAhead();
  for (int i = 0; i < record.found; ++i) aSpin_Found(now += std::chrono::microseconds(1));
  for (int i = 0; i < record.lost; ++i) aSpin_LostSlice(now += std::chrono::microseconds(1));
  EXPECT_EQ(aSpin_IsPaused(now), record.paused) << record.what;
  // A pause ends after its length.
  EXPECT_FALSE(aSpin_IsPaused(now + milliseconds(101))) << record.what;
}

INSTANTIATE_TEST_SUITE_P(
    Records, SpinPause,
    ::testing::Values(SpinRecord{"a busy machine: every spin loses its slice", 0, 5, true},
                      SpinRecord{"late yields are an eighth of the spins", 35, 5, true},
                      SpinRecord{"hiccups in a long conversation", 4000, 12, false},
                      SpinRecord{"a burst while a program starts", 6, 4, false}));

TEST(SpinPauseWindow, LateYieldsOfAnEarlierWhileDoNotCount) {
  auto now = farAhead();
  for (int i = 0; i < 4; ++i) aSpin_LostSlice(now += std::chrono::microseconds(1));
  now += milliseconds(150);
  aSpin_LostSlice(now);
  EXPECT_FALSE(aSpin_IsPaused(now));
}

}  // namespace
