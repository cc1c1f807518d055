#include <algorithm>

#include "cpp/LinkState.h"

namespace Quorvant::Wrenfield {

std::unique_ptr<aPacket, aPacketDeleter> linkExchange(aLinkRef linkId, uint8_t module, const uint8_t* data,
                                                      uint8_t length, aPacketFilter filter, const void* reference,
                                                      unsigned long timeoutMs, aErr* result) {
  if (timeoutMs == 0) {
    *result = aErrTimeout;
    return nullptr;
  }
  std::unique_ptr<aPacket, aPacketDeleter> request(aPacket_CreateWithData(module, length, data));
  // Whatever matches before the request leaves answers an earlier exchange
  // that gave up waiting; left queued, it would be taken for this answer.
  aLink_DrainPackets(linkId, filter, reference);
  if (request == nullptr || aLink_PutPacket(linkId, request.get()) != aErrNone) {
    *result = aErrResource;
    return nullptr;
  }
  std::unique_ptr<aPacket, aPacketDeleter> reply(aLink_AwaitFirst(linkId, filter, reference, timeoutMs));
  *result = reply != nullptr ? aErrNone : aErrTimeout;
  return reply;
}

namespace {

// Slots and factory data areas count their bytes in 16 bits: no call moves more.
constexpr size_t kLargestCall = 0xFFFF;

}  // namespace

CallDeadline::CallDeadline(size_t bytes, size_t chunk)
    : m_end(std::chrono::steady_clock::now() +
            std::chrono::milliseconds(LinkWaits::kCallBaseMs +
                                      LinkWaits::kChunkAllowanceMs * ((std::min(bytes, kLargestCall) + chunk - 1) / chunk))) {}

unsigned long CallDeadline::wait(unsigned long timeoutMs) const {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_end - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return std::min(timeoutMs, static_cast<unsigned long>(left.count()));
}

}  // namespace Quorvant::Wrenfield
