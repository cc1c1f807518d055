// Brief waits by looking again and again. A packet usually follows within
// microseconds when a conversation is under way (a reply to a request, the
// next packet of a burst). Checking for it a short while, yielding the
// processor meanwhile, spares the waiter the far longer sleep-and-wake of a
// condition variable or a poll, which on a machine with few processors also
// costs an interrupt between them.
//
// A yield that runs the conversation's peer (another thread of the link, the
// module next door) comes back within tens of microseconds; one that comes
// back later lost a whole time slice to another program. When other programs
// keep the processors busy, most spins lose one, and every packet of a
// conversation would wait that long: when late yields take a good share of a
// short while, waiters sleep at once for a while, process-wide. A thread
// whose spins keep finding nothing does so too, on its own.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

using aSpinClock = std::chrono::steady_clock;

bool aSpin_IsPaused(aSpinClock::time_point now);
// What a spin came to: the event, nothing before its time ran out, or a
// yield that came back late, at `now`, after `took`.
void aSpin_Found();
void aSpin_Missed(aSpinClock::time_point now);
void aSpin_LostSlice(aSpinClock::time_point now, aSpinClock::duration took);

constexpr auto aSPIN_TIME = std::chrono::microseconds(200);
constexpr auto aSPIN_YIELDED_AWAY = std::chrono::microseconds(100);  // a yield that lost a time slice

// Checks `arrived` until it holds, for at most aSPIN_TIME and never past
// `deadline`; returns its last answer.
template <typename Arrived>
bool aSpin_Briefly(const Arrived& arrived, aSpinClock::time_point deadline) {
  if (arrived()) return true;
  auto now = aSpinClock::now();
  if (aSpin_IsPaused(now)) return arrived();
  const auto until = std::min(deadline, now + aSPIN_TIME);
  while (!arrived()) {
    if (now >= until) {
      aSpin_Missed(now);
      return false;
    }
    std::this_thread::yield();
    const auto after = aSpinClock::now();
    if (after - now > aSPIN_YIELDED_AWAY) {
      aSpin_LostSlice(after, after - now);
      return arrived();
    }
    now = after;
  }
  aSpin_Found();
  return true;
}
