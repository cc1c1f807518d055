#include "cpp/StreamWorker.h"

#include <chrono>

namespace Quorvant::Wrenfield {

namespace {
constexpr std::chrono::milliseconds kPollInterval{1};
}  // namespace

StreamWorker::StreamWorker() : m_state(std::make_shared<State>()) {
  m_thread = std::thread(asyncWork, m_state);
}

StreamWorker::~StreamWorker() {
  {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->stop.store(true, std::memory_order_release);
  }
  m_state->stopped.notify_one();
  // A callback that unsubscribes the last stream ends its own worker: the
  // thread cannot wait for itself, and keeps its state alive until it ends.
  if (m_thread.get_id() == std::this_thread::get_id())
    m_thread.detach();
  else
    m_thread.join();
}

bool StreamWorker::queue(const asyncPacket& call) {
  return m_state->calls.push(call);
}

void StreamWorker::asyncWork(const std::shared_ptr<State>& state) {
  for (;;) {
    {
      std::unique_lock<std::mutex> guard(state->lock);
      if (state->stopped.wait_for(guard, kPollInterval, [&] { return state->stop.load(); })) return;
    }
    // Calls run without the lock; stop is looked at between calls, so no call
    // starts once the worker was told to stop.
    asyncPacket call;
    while (!state->stop.load(std::memory_order_acquire) && state->calls.pop(call)) call.callback(&call.packet, call.user);
  }
}

}  // namespace Quorvant::Wrenfield
