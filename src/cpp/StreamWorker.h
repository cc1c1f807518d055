// The thread that runs a Link's stream callbacks. The link's input thread
// queues each call (with a copy of the sample packet) into a lock-free ring,
// so a slow callback never holds up the link; the worker runs the calls in
// order, polling the ring every millisecond.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "common/aPacket.h"
#include "cpp/Link.h"
#include "cpp/LocklessQueue.h"

namespace Quorvant::Wrenfield {

// One queued callback call.
struct asyncPacket {
  streamCallback callback = nullptr;
  void* user = nullptr;
  aPacket packet{};
};

class StreamWorker {
 public:
  static constexpr uint16_t kQueueSlots = 500;

  StreamWorker();
  // Stops the worker: no call starts after this. Called from a callback (on
  // the worker itself) it lets the thread end on its own once the call returns.
  ~StreamWorker();
  StreamWorker(const StreamWorker&) = delete;
  StreamWorker& operator=(const StreamWorker&) = delete;

  // From the one producer thread: false when the ring is full and the call dropped.
  bool queue(const asyncPacket& call);

 private:
  struct State {
    LocklessQueue_SPSC<asyncPacket, kQueueSlots> calls;
    std::mutex lock;  // for the wait on `stopped`
    std::condition_variable stopped;
    std::atomic<bool> stop{false};
  };
  static void asyncWork(const std::shared_ptr<State>& state);

  std::shared_ptr<State> m_state;
  std::thread m_thread;
};

}  // namespace Quorvant::Wrenfield
