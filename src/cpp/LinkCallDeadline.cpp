// The overall deadline of calls made of many exchanges.
#include <algorithm>

#include "cpp/LinkState.h"

namespace Quorvant::Wrenfield {

namespace {

// Slots and factory data areas count their bytes in 16 bits: no call moves more.
constexpr size_t kLargestCall = 0xFFFF;

}  // namespace

CallDeadline::CallDeadline(size_t bytes, size_t chunk) {
  const size_t chunks = (std::min(bytes, kLargestCall) + chunk - 1) / chunk;
  m_end = std::chrono::steady_clock::now() +
          std::chrono::milliseconds(aREPLYWAIT_CALL_BASE_MS + aREPLYWAIT_CHUNK_ALLOWANCE_MS * chunks);
}

unsigned long CallDeadline::wait(unsigned long timeoutMs) const {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_end - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return std::min(timeoutMs, static_cast<unsigned long>(left.count()));
}

}  // namespace Quorvant::Wrenfield
