#include "common/aSpin.h"

#include <atomic>

namespace {

constexpr auto kPause = std::chrono::milliseconds(100);  // how long waiters then sleep at once
constexpr int kMissesBeforePause = 3;
constexpr int kLostSlicesBeforePause = 3;  // within one pause's length

// Late yields tell of the whole machine: until when every waiter skips the
// spin, and how many yields came back late since when.
std::atomic<aSpinClock::rep> gPausedUntil{0};
std::atomic<aSpinClock::rep> gLostSince{0};
std::atomic<int> gLostSlices{0};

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

// A late yield or two may be passing hiccups of an idle machine (a timer, a
// program starting); three within the pause's length mean the processors are busy.
void aSpin_LostSlice(aSpinClock::time_point now) {
  const aSpinClock::rep ticks = now.time_since_epoch().count();
  const aSpinClock::rep since = gLostSince.load(std::memory_order_relaxed);
  if (ticks - since > std::chrono::duration_cast<aSpinClock::duration>(kPause).count()) {
    gLostSince.store(ticks, std::memory_order_relaxed);
    gLostSlices.store(1, std::memory_order_relaxed);
    return;
  }
  if (gLostSlices.fetch_add(1, std::memory_order_relaxed) + 1 >= kLostSlicesBeforePause)
    gPausedUntil.store((now + kPause).time_since_epoch().count(), std::memory_order_relaxed);
}
