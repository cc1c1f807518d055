#include "updater/UpdateInterrupt.h"

#include <atomic>

namespace {

std::atomic<bool> gInterrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");

void _on_interrupt(int) { gInterrupted.store(true); }

}  // namespace

UpdateInterruptGuard::UpdateInterruptGuard() {
  gInterrupted.store(false);
  struct sigaction action {};
  action.sa_handler = _on_interrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &previous);
}

UpdateInterruptGuard::~UpdateInterruptGuard() { sigaction(SIGINT, &previous, nullptr); }

bool _update_interrupted() { return gInterrupted.load(); }
