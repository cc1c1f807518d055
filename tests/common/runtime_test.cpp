/*
 * Covers the runtime wrappers: named mutexes with their lock and try-lock results, threads joined
 * on destroy, millisecond ticks on the monotonic clock, and sleeps that outlast signals. It also
 * covers a file logger whose own thread calls back into user code. The logger cases use
 * process-wide probe objects because the callback receives only a file and an identifier. The last
 * case has a logger destroy itself from its own callback, after which its thread must close the
 * file.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "common/aFile.h"
#include "common/aLogger.h"
#include "common/aMutex.h"
#include "common/aThread.h"
#include "common/aTime.h"
#include "support/process.h"

TEST(Mutex, NamesAndResults) {
  // A name of 255 characters is kept whole and one of 256 is refused with null.
  EXPECT_EQ(aMutex_Create(std::string(256, 'm').c_str()), nullptr);
  aMutexRef mutex = aMutex_Create(std::string(255, 'm').c_str());
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(std::string(aMutex_Identifier(mutex)).size(), 255u);
  EXPECT_EQ(aMutex_Lock(mutex), aErrNone);
  // TryLock on a mutex this same thread holds returns aErrBusy instead of blocking.
  EXPECT_EQ(aMutex_TryLock(mutex), aErrBusy);
  EXPECT_EQ(aMutex_Unlock(mutex), aErrNone);
  EXPECT_EQ(aMutex_TryLock(mutex), aErrNone);
  EXPECT_EQ(aMutex_Unlock(mutex), aErrNone);
  EXPECT_EQ(aMutex_Destroy(&mutex), aErrNone);
  EXPECT_EQ(mutex, nullptr);
  EXPECT_EQ(aMutex_Lock(nullptr), aErrParam);
  EXPECT_EQ(aMutex_Destroy(&mutex), aErrParam);

  // A null name is accepted and reads back as an empty identifier.
  aMutexRef unnamed = aMutex_Create(nullptr);
  ASSERT_NE(unnamed, nullptr);
  EXPECT_STREQ(aMutex_Identifier(unnamed), "");
  aMutex_Destroy(&unnamed);
}

TEST(Thread, RunsAndJoinsUnderAMutex) {
  struct Shared {
    aMutexRef mutex;
    int counter = 0;
  } shared{aMutex_Create("counter")};
  // Each of two threads adds 1000 under the mutex, so a total of 2000 shows that no increment was
  // lost; the count is read after Destroy, which must therefore have joined the thread.
  auto work = [](void* argument) -> void* {
    auto* s = static_cast<Shared*>(argument);
    for (int i = 0; i < 1000; ++i) {
      aMutex_Lock(s->mutex);
      ++s->counter;
      aMutex_Unlock(s->mutex);
    }
    return nullptr;
  };
  aThreadRef a = aThread_Create(work, &shared);
  aThreadRef b = aThread_Create(work, &shared);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(aThread_Destroy(&a), 0);
  EXPECT_EQ(aThread_Destroy(&b), 0);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(shared.counter, 2000);
  // A null thread function is refused with null.
  EXPECT_EQ(aThread_Create(nullptr, nullptr), nullptr);
  aMutex_Destroy(&shared.mutex);
}

TEST(Time, SleepAdvancesTheClock) {
  const uint64_t start = aTime_GetMSTicks();
  EXPECT_GT(start, 0u);
  EXPECT_EQ(aTime_MSSleep(30), aErrNone);
  // A 30 ms sleep must advance the ticks by at least 30.
  EXPECT_GE(aTime_GetMSTicks() - start, 30u);
  EXPECT_EQ(aTime_MSSleep(0), aErrNone);
}

// Time-outs run on the monotonic clock, which a change of the wall clock
// does not move: the ticks follow CLOCK_MONOTONIC, not the time of day.
TEST(Time, TicksFollowTheMonotonicClock) {
  timespec monotonic {};
  ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &monotonic), 0);
  const uint64_t ticks = aTime_GetMSTicks();
  // Converts the monotonic reading to milliseconds, so 5 s and 250000000 ns give 5250; the ticks
  // read just after may equal that value or run at most a second ahead.
  const uint64_t expected = static_cast<uint64_t>(monotonic.tv_sec) * 1000u + monotonic.tv_nsec / 1000000u;
  EXPECT_GE(ticks, expected);
  EXPECT_LT(ticks - expected, 1000u);
}

// A signal that interrupts the sleep does not end it early.
TEST(Time, ASignalDoesNotCutASleepShort) {
  // The handler does nothing, so SIGUSR1 only interrupts the sleep and does not end the process;
  // the previous action is restored at the end.
  struct sigaction ignore {};
  ignore.sa_handler = [](int) {};
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &ignore, &previous), 0);
  const pthread_t sleeper = pthread_self();
  std::atomic<bool> done{false};
  // A signal every 5 ms means about 20 interruptions during the 100 ms sleep.
  std::thread poker([&] {
    while (!done.load()) {
      pthread_kill(sleeper, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const uint64_t start = aTime_GetMSTicks();
  aTime_MSSleep(100);
  const uint64_t slept = aTime_GetMSTicks() - start;
  done.store(true);
  poker.join();
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_GE(slept, 100u);
}

namespace {

// Process-wide because the callback gets only a file and an identifier; self lets the callback
// reach its own logger.
struct LoggerProbe {
  std::atomic<int> calls{0};
  std::atomic<aLoggerRef> self{nullptr};
  std::atomic<aErr> disableFromInside{aErrUnknown};
};
LoggerProbe probe;

// Writes only on calls 0 to 2, so the file's content is fixed. Call 3 tries Disable from the
// logger's own thread, and every call sleeps 1 ms to pace the loop.
void writeCallback(aFileRef file, uint32_t identifier) {
  const int call = probe.calls.fetch_add(1);
  if (call < 3) aFile_Printf(file, "line %d of %u\n", call, identifier);
  if (call == 3 && probe.self.load() != nullptr) probe.disableFromInside = aLogger_Disable(probe.self.load());
  aTime_MSSleep(1);
}

}  // namespace

TEST(Logger, WritesThroughItsThreadAndStopsCleanly) {
  wftest::TempDir temp;
  const std::string path = temp / "packets.log";
  // A path inside a directory that does not exist makes Create return null.
  EXPECT_EQ(aLogger_Create(1, writeCallback, (temp / "no/such/dir/x").c_str()), nullptr);
  aLoggerRef logger = aLogger_Create(7, writeCallback, path.c_str());
  ASSERT_NE(logger, nullptr);
  EXPECT_EQ(probe.calls.load(), 0);  // created disabled
  probe.self = logger;
  EXPECT_EQ(aLogger_Enable(logger), aErrNone);
  // Enable on a logger that is already running succeeds again.
  EXPECT_EQ(aLogger_Enable(logger), aErrNone);  // already running
  const uint64_t deadline = aTime_GetMSTicks() + 10000;
  while (probe.calls.load() < 10 && aTime_GetMSTicks() < deadline) aTime_MSSleep(1);
  // Disabling from the logger's own thread was refused quietly; the logger kept running.
  EXPECT_EQ(probe.disableFromInside.load(), aErrNone);
  EXPECT_GE(probe.calls.load(), 10);
  // Once Disable returns, no further call happens: the count is unchanged 20 ms later.
  EXPECT_EQ(aLogger_Disable(logger), aErrNone);
  const int stoppedAt = probe.calls.load();
  aTime_MSSleep(20);
  EXPECT_EQ(probe.calls.load(), stoppedAt);
  // A second Disable, and a Destroy on the nulled pointer, both return aErrNone.
  EXPECT_EQ(aLogger_Disable(logger), aErrNone);
  probe.self = nullptr;
  EXPECT_EQ(aLogger_Destroy(&logger), aErrNone);
  EXPECT_EQ(logger, nullptr);
  EXPECT_EQ(aLogger_Destroy(&logger), aErrNone);
  EXPECT_EQ(aLogger_Enable(nullptr), aErrParam);
  // Identifier 7, given at Create, reaches every callback.
  EXPECT_EQ(wftest::readFile(path), "line 0 of 7\nline 1 of 7\nline 2 of 7\n");
}

namespace {

// Destroys its own logger from inside the callback on the fifth call.
struct SelfDestroyingLogger {
  std::atomic<int> calls{0};
  aLoggerRef logger = nullptr;  // written before the logger is enabled
  std::atomic<bool> destroyed{false};
};
SelfDestroyingLogger selfDestroying;

// On call 4 the callback destroys its logger through the shared pointer and records whether that
// pointer was nulled; the 1 ms sleep paces the calls.
void selfDestroyingCallback(aFileRef file, uint32_t) {
  const int call = selfDestroying.calls.fetch_add(1);
  aFile_Printf(file, "call %d\n", call);
  if (call == 4) {
    aLogger_Destroy(&selfDestroying.logger);
    selfDestroying.destroyed = selfDestroying.logger == nullptr;
  }
  aTime_MSSleep(1);
}

// True while some descriptor of this process names `path`.
bool isOpen(const std::string& path) {
  // Each entry is a symlink to what the descriptor names; the error_code overload throws nothing
  // and returns an empty path on failure, so an entry that cannot be read simply does not match.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error) == path) return true;
  }
  return false;
}

}  // namespace

// A logger destroyed from its own thread stops after that callback and is
// freed by its thread, never under it (ASan sees a use after free otherwise).
TEST(Logger, DestroyedFromItsOwnCallbackItStopsAndFreesItself) {
  wftest::TempDir temp;
  const std::string path = temp / "self.log";
  selfDestroying.logger = aLogger_Create(3, selfDestroyingCallback, path.c_str());
  ASSERT_NE(selfDestroying.logger, nullptr);
  ASSERT_EQ(aLogger_Enable(selfDestroying.logger), aErrNone);
  const uint64_t deadline = aTime_GetMSTicks() + 10000;
  while ((!selfDestroying.destroyed.load() || isOpen(path)) && aTime_GetMSTicks() < deadline) aTime_MSSleep(1);
  EXPECT_TRUE(selfDestroying.destroyed.load());
  EXPECT_FALSE(isOpen(path)) << "the thread closes the file as it ends";
  // Exactly five calls show that the thread stopped right after the call that destroyed the
  // logger.
  EXPECT_EQ(selfDestroying.calls.load(), 5);
  EXPECT_EQ(wftest::readFile(path), "call 0\ncall 1\ncall 2\ncall 3\ncall 4\n");
}
