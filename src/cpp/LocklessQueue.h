// A ring of N slots between exactly one producer thread and one consumer
// thread, without locks. It holds at most N - 1 items: a push into a full
// ring fails and the item is dropped.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace Quorvant::Wrenfield {

template <typename T, uint16_t N>
class LocklessQueue_SPSC {
  static_assert(N >= 2, "a ring needs a slot to keep free");

 public:
  // Producer side.
  bool push(const T& item) {
    const uint16_t next = advance(m_write.load(std::memory_order_relaxed));
    if (next == m_read.load(std::memory_order_acquire)) return false;
    m_slots[next] = item;
    m_write.store(next, std::memory_order_release);
    return true;
  }

  // Consumer side. The slot at the read index is never written by the
  // producer, so it may be copied out after the index is published.
  bool pop(T& item) {
    const uint16_t read = m_read.load(std::memory_order_relaxed);
    if (read == m_write.load(std::memory_order_acquire)) return false;
    const uint16_t next = advance(read);
    m_read.store(next, std::memory_order_release);
    item = m_slots[next];
    return true;
  }

 private:
  static uint16_t advance(uint16_t index) { return index + 1 == N ? 0 : static_cast<uint16_t>(index + 1); }

  std::array<T, N> m_slots{};
  std::atomic<uint16_t> m_write{0};
  std::atomic<uint16_t> m_read{0};
};

}  // namespace Quorvant::Wrenfield
