#include "common/aSpin.h"

#include <atomic>

namespace {

constexpr auto kPause = std::chrono::milliseconds(100);  // how long waiters then sleep at once
constexpr int kMissesBeforePause = 3;

// Until when (clock ticks) waiters skip the spin, how many spins in a row
// found nothing, and when a yield last came back late.
std::atomic<aSpinClock::rep> gPausedUntil{0};
std::atomic<int> gMissed{0};
std::atomic<aSpinClock::rep> gLastLostSlice{0};

void _pause(aSpinClock::time_point now) {
  gMissed.store(0, std::memory_order_relaxed);
  gPausedUntil.store((now + kPause).time_since_epoch().count(), std::memory_order_relaxed);
}

}  // namespace

bool aSpin_IsPaused(aSpinClock::time_point now) {
  return now.time_since_epoch().count() < gPausedUntil.load(std::memory_order_relaxed);
}

void aSpin_Found() {
  // Read first: the line stays shared between the processors while nothing changes.
  if (gMissed.load(std::memory_order_relaxed) != 0) gMissed.store(0, std::memory_order_relaxed);
}

// One late yield may be a passing hiccup of an idle machine; a second within
// the pause's length means the processors are busy.
void aSpin_LostSlice(aSpinClock::time_point now) {
  const aSpinClock::rep previous = gLastLostSlice.exchange(now.time_since_epoch().count(), std::memory_order_relaxed);
  if (now - aSpinClock::time_point(aSpinClock::duration(previous)) < kPause) _pause(now);
}

void aSpin_Missed(aSpinClock::time_point now) {
  if (gMissed.fetch_add(1, std::memory_order_relaxed) + 1 >= kMissesBeforePause) _pause(now);
}
