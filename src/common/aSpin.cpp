#include "common/aSpin.h"

#include <atomic>

namespace {

constexpr auto kPause = std::chrono::milliseconds(100);  // how long waiters then sleep at once
constexpr int kMissesBeforePause = 3;

// A late yield tells of the whole machine: until when every waiter skips the
// spin, and when a yield last came back late.
std::atomic<aSpinClock::rep> gPausedUntil{0};
std::atomic<aSpinClock::rep> gLastLostSlice{0};

// Spins that find nothing tell of one thread's waits only: how many of its
// spins in a row found nothing, and until when it skips the spin.
thread_local int tMissed = 0;
thread_local aSpinClock::rep tPausedUntil = 0;

}  // namespace

bool aSpin_IsPaused(aSpinClock::time_point now) {
  const aSpinClock::rep ticks = now.time_since_epoch().count();
  return ticks < tPausedUntil || ticks < gPausedUntil.load(std::memory_order_relaxed);
}

void aSpin_Found() { tMissed = 0; }

void aSpin_Missed(aSpinClock::time_point now) {
  if (++tMissed < kMissesBeforePause) return;
  tMissed = 0;
  tPausedUntil = (now + kPause).time_since_epoch().count();
}

// One late yield may be a passing hiccup of an idle machine; a second within
// the pause's length means the processors are busy.
void aSpin_LostSlice(aSpinClock::time_point now) {
  const aSpinClock::rep previous = gLastLostSlice.exchange(now.time_since_epoch().count(), std::memory_order_relaxed);
  if (now - aSpinClock::time_point(aSpinClock::duration(previous)) < kPause)
    gPausedUntil.store((now + kPause).time_since_epoch().count(), std::memory_order_relaxed);
}
