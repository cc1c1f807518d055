// Bytes done of a transfer stage's total, reported to the display as they go.
#pragma once

#include <cstdint>
#include <vector>

#include "firmware/BirdFile.h"
#include "updater/UpdaterDisplayInterface.h"

struct StageTally {
  // The bytes a stage moves: its blocks' data without their address words.
  static uint64_t BytesOf(const std::vector<BirdBlock>& blocks) {
    uint64_t total = 0;
    for (const BirdBlock& block : blocks) total += block.length >= kAddressBytes ? block.length - kAddressBytes : 0;
    return total;
  }

  const char* stage;  // "loader", "firmware" or "recovery"
  uint64_t total = 0;
  uint64_t done = 0;

  void add(UpdaterDisplayInterface& display, uint64_t bytes) {
    done += bytes;
    display.transfer_progress(stage, done, total);
  }

 private:
  static constexpr uint32_t kAddressBytes = 4;
};
