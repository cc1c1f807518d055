#include "common/aSpin.h"

#include <atomic>

namespace {

using Ticks = aSpinClock::rep;

constexpr auto kPause = std::chrono::milliseconds(100);  // how long waiters then sleep at once
constexpr Ticks kPauseTicks = std::chrono::duration_cast<aSpinClock::duration>(kPause).count();
constexpr int kMissesBeforePause = 3;
// Within one pause's length, late yields that took a tenth of it in all. On a
// busy machine nearly every yield loses a slice of a millisecond or more; a
// few hiccups among thousands of spins, or a burst of them while a program or
// a link starts, cost a few hundred microseconds.
constexpr Ticks kLostTicksBeforePause = kPauseTicks / 10;

// Late yields tell of the whole machine: until when every waiter skips the
// spin, and since when how long late yields took.
std::atomic<Ticks> gPausedUntil{0};
std::atomic<Ticks> gLostSince{0};
std::atomic<Ticks> gLostTicks{0};

// Spins that find nothing tell of one thread's waits only: how many of its
// spins in a row found nothing, and until when it skips the spin.
thread_local int tMissed = 0;
thread_local Ticks tPausedUntil = 0;

Ticks sTicks(aSpinClock::time_point now) { return now.time_since_epoch().count(); }

}  // namespace

bool aSpin_IsPaused(aSpinClock::time_point now) {
  const Ticks ticks = sTicks(now);
  return ticks < tPausedUntil || ticks < gPausedUntil.load(std::memory_order_relaxed);
}

void aSpin_Found() { tMissed = 0; }

void aSpin_Missed(aSpinClock::time_point now) {
  if (++tMissed < kMissesBeforePause) return;
  tMissed = 0;
  tPausedUntil = sTicks(now + kPause);
}

// The sum is a gauge: a late yield that two threads count across the start
// of a new while is of no matter.
void aSpin_LostSlice(aSpinClock::time_point now, aSpinClock::duration took) {
  const Ticks ticks = sTicks(now);
  Ticks since = gLostSince.load(std::memory_order_relaxed);
  if (ticks - since > kPauseTicks && gLostSince.compare_exchange_strong(since, ticks, std::memory_order_relaxed))
    gLostTicks.store(0, std::memory_order_relaxed);
  if (gLostTicks.fetch_add(took.count(), std::memory_order_relaxed) + took.count() >= kLostTicksBeforePause)
    gPausedUntil.store(sTicks(now + kPause), std::memory_order_relaxed);
}
