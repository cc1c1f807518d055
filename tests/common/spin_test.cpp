#include <gtest/gtest.h>

#include <chrono>

#include "common/aSpin.h"

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// Late yields of one while: how many, how long each took, and how far apart
// they came back.
struct LateYields {
  const char* what;
  int count;
  microseconds took;
  microseconds apart;
  bool paused;
};

class SpinPause : public ::testing::TestWithParam<LateYields> {};

// Each case plays in a while of its own, far from the others' and from the
// clock's present, so that the process-wide sums of one never meet another's.
aSpinClock::time_point farAhead() {
  static int cases = 0;
  return aSpinClock::now() + std::chrono::hours(1) + std::chrono::seconds(10) * ++cases;
}

TEST_P(SpinPause, PausesEveryWaiterOnlyWhenLateYieldsTakeAGoodShareOfAWhile) {
  const LateYields& yields = GetParam();
  auto now = farAhead();
  for (int i = 0; i < yields.count; ++i) aSpin_LostSlice(now += yields.apart, yields.took);
  EXPECT_EQ(aSpin_IsPaused(now), yields.paused) << yields.what;
  // A pause ends after its length.
  EXPECT_FALSE(aSpin_IsPaused(now + milliseconds(101))) << yields.what;
}

INSTANTIATE_TEST_SUITE_P(
    Whiles, SpinPause,
    ::testing::Values(LateYields{"a busy machine: each yield loses a slice", 10, milliseconds(1), milliseconds(1), true},
                      LateYields{"a slice of several milliseconds now and then", 3, milliseconds(4), milliseconds(20),
                                 true},
                      LateYields{"hiccups in a long conversation", 12, microseconds(150), milliseconds(8), false},
                      LateYields{"a burst of several threads as a link starts", 6, microseconds(400), microseconds(50),
                                 false}));

TEST(SpinPauseWhile, LateYieldsOfAnEarlierWhileDoNotCount) {
  auto now = farAhead();
  for (int i = 0; i < 9; ++i) aSpin_LostSlice(now += milliseconds(1), milliseconds(1));
  now += milliseconds(150);
  aSpin_LostSlice(now, milliseconds(2));
  EXPECT_FALSE(aSpin_IsPaused(now));
}

}  // namespace
