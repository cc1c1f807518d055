// Tells when another thread of this process has gone to sleep in the kernel,
// so a test acts on a waiter once it really waits rather than after a guessed
// pause (which passes, testing less, when the waiter is late).
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <string>

#include "support/eventually.h"

namespace wftest {

// The calling thread's kernel ID, for a waiter to publish.
inline long threadId() { return syscall(SYS_gettid); }

// The system call the thread sits in, or -1 while it runs in user space.
inline long systemCallOf(long tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  file >> number;  // a running thread reads "running", which leaves -1
  return number;
}

// True once the thread whose ID `tid` publishes sleeps in one of `calls`
// (SYS_futex for a lock or condition variable, SYS_poll or SYS_ppoll for
// descriptors); false when it has not within the wait of eventually().
inline bool sleepsIn(const std::atomic<long>& tid, std::initializer_list<long> calls) {
  return eventually([&] {
    const long id = tid.load();
    return id != 0 && std::ranges::find(calls, systemCallOf(id)) != calls.end();
  });
}

}  // namespace wftest
