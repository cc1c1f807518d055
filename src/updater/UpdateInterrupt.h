// Ctrl-C during an update: the transfer stops at the next packet instead of
// the process dying half-way through a flash write, so the flow can restore
// the terminal and tell the user what state the module is in.
#pragma once

#include <csignal>

// While one exists, SIGINT only raises a flag that the transfer loops read.
// Guards may live on several threads at once.
class UpdateInterruptGuard {
 public:
  UpdateInterruptGuard();
  ~UpdateInterruptGuard();
  UpdateInterruptGuard(const UpdateInterruptGuard&) = delete;
  UpdateInterruptGuard& operator=(const UpdateInterruptGuard&) = delete;
};

// True once SIGINT arrived while a guard was in place.
bool _update_interrupted();
