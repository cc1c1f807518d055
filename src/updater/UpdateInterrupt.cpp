#include "updater/UpdateInterrupt.h"

#include <atomic>
#include <mutex>

namespace {

std::atomic<bool> gInterrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");

// Guards of several threads (a fleet's modules) nest: the first installs the
// handler and clears the flag, the last puts the previous action back, so a
// module that starts late never clears a Ctrl-C meant for all of them.
std::mutex gGuardsLock;
int gGuards = 0;
struct sigaction gPrevious {};

void _on_interrupt(int) { gInterrupted.store(true); }

}  // namespace

UpdateInterruptGuard::UpdateInterruptGuard() {
  const std::lock_guard<std::mutex> hold(gGuardsLock);
  if (gGuards++ > 0) return;
  gInterrupted.store(false);
  struct sigaction action {};
  action.sa_handler = _on_interrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &gPrevious);
}

UpdateInterruptGuard::~UpdateInterruptGuard() {
  const std::lock_guard<std::mutex> hold(gGuardsLock);
  if (--gGuards == 0) sigaction(SIGINT, &gPrevious, nullptr);
}

bool _update_interrupted() { return gInterrupted.load(); }
