#include <time.h>

#include <cerrno>

#include "common/aTime.h"

// Durations and deadlines are measured on the monotonic clock: setting the
// wall clock (by hand or by NTP) must neither stretch nor cut a time-out.
uint64_t aTime_GetMSTicks() {
  timespec now {};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

aErr aTime_MSSleep(unsigned long ms) {
  // An absolute wake-up time, so a signal that interrupts the sleep does not
  // cut it short: the sleep resumes until the time is reached.
  timespec until {};
  if (clock_gettime(CLOCK_MONOTONIC, &until) != 0) return aErrUnknown;
  until.tv_sec += static_cast<time_t>(ms / 1000u);
  until.tv_nsec += static_cast<long>(ms % 1000u) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
  return aErrNone;
}
