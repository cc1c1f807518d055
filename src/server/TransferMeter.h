// How far an answer has come: written by the thread that runs the transfer,
// read by whoever shows it.
#pragma once

#include <atomic>
#include <cstdint>

struct TransferMeter {
  std::atomic<uint64_t> received{0};
  std::atomic<uint64_t> expected{0};  // 0 until the server announces the length
};
