#include "common/aSpin.h"

#include <atomic>

namespace {

using Ticks = aSpinClock::rep;

constexpr auto kPause = std::chrono::milliseconds(100);  // how long waiters then sleep at once
constexpr Ticks kPauseTicks = std::chrono::duration_cast<aSpinClock::duration>(kPause).count();
constexpr int kMissesBeforePause = 3;
// Within one pause's length: a few late yields among thousands of spins, or
// a burst of them while a program or a link starts, are hiccups of a machine
// at work; on a busy machine nearly every spin loses a slice. Every waiter
// pauses once five or more late yields are an eighth of the spins.
constexpr int kLostSlicesBeforePause = 5;
constexpr int kSpinsPerLostSlice = 8;

// Late yields tell of the whole machine: until when every waiter skips the
// spin, and since when the spins and the late yields among them are counted.
std::atomic<Ticks> gPausedUntil{0};
std::atomic<Ticks> gCountedSince{0};
std::atomic<int> gSpins{0};
std::atomic<int> gLostSlices{0};

// Spins that find nothing tell of one thread's waits only: how many of its
// spins in a row found nothing, and until when it skips the spin.
thread_local int tMissed = 0;
thread_local Ticks tPausedUntil = 0;

Ticks sTicks(aSpinClock::time_point now) { return now.time_since_epoch().count(); }

// Counts one spin that ended at `now`; returns the spins counted so far in
// this pause's length. The counts are a gauge: a spin that two threads count
// across the start of a new count is of no matter.
int sCountSpin(Ticks now) {
  Ticks since = gCountedSince.load(std::memory_order_relaxed);
  if (now - since > kPauseTicks && gCountedSince.compare_exchange_strong(since, now, std::memory_order_relaxed)) {
    gSpins.store(0, std::memory_order_relaxed);
    gLostSlices.store(0, std::memory_order_relaxed);
  }
  return gSpins.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

bool aSpin_IsPaused(aSpinClock::time_point now) {
  const Ticks ticks = sTicks(now);
  return ticks < tPausedUntil || ticks < gPausedUntil.load(std::memory_order_relaxed);
}

void aSpin_Found(aSpinClock::time_point now) {
  tMissed = 0;
  sCountSpin(sTicks(now));
}

void aSpin_Missed(aSpinClock::time_point now) {
  sCountSpin(sTicks(now));
  if (++tMissed < kMissesBeforePause) return;
  tMissed = 0;
  tPausedUntil = sTicks(now + kPause);
}

void aSpin_LostSlice(aSpinClock::time_point now) {
  const int spins = sCountSpin(sTicks(now));
  const int lost = gLostSlices.fetch_add(1, std::memory_order_relaxed) + 1;
  if (lost >= kLostSlicesBeforePause && lost * kSpinsPerLostSlice >= spins)
    gPausedUntil.store(sTicks(now + kPause), std::memory_order_relaxed);
}
