// One exchange of a request and its reply on an engine link, and the overall
// deadline of calls made of many exchanges.
#include <algorithm>

#include "cpp/LinkState.h"

namespace Quorvant::Wrenfield {

PacketPtr linkExchange(aLinkRef linkId, const std::vector<PacketPtr>& request, const ReplyMatch& match, aErr* result) {
  if (match.waitMs == 0) {
    *result = aErrTimeout;
    return nullptr;
  }
  // Whatever matches before the request leaves answers an earlier exchange
  // that gave up waiting; left queued, it would be taken for this answer.
  aLink_DrainPackets(linkId, match.stale != nullptr ? match.stale : match.answer, match.reference);
  for (const PacketPtr& packet : request) {
    *result = aLink_PutPacket(linkId, packet.get());
    if (*result != aErrNone) return nullptr;
  }
  PacketPtr reply(aLink_AwaitFirst(linkId, match.answer, match.reference, match.waitMs));
  *result = reply != nullptr ? aErrNone : aErrTimeout;
  return reply;
}

PacketPtr linkExchange(aLinkRef linkId, uint8_t module, const uint8_t* data, uint8_t length, const ReplyMatch& match,
                       aErr* result) {
  std::vector<PacketPtr> request;
  request.emplace_back(aPacket_CreateWithData(module, length, data));
  if (request.back() == nullptr) {
    *result = aErrResource;
    return nullptr;
  }
  return linkExchange(linkId, request, match, result);
}

namespace {

// Slots and factory data areas count their bytes in 16 bits: no call moves more.
constexpr size_t kLargestCall = 0xFFFF;

}  // namespace

CallDeadline::CallDeadline(size_t bytes, size_t chunk)
    : m_end(std::chrono::steady_clock::now() +
            std::chrono::milliseconds(aREPLYWAIT_CALL_BASE_MS + aREPLYWAIT_CHUNK_ALLOWANCE_MS *
                                                                    ((std::min(bytes, kLargestCall) + chunk - 1) / chunk))) {}

unsigned long CallDeadline::wait(unsigned long timeoutMs) const {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_end - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return std::min(timeoutMs, static_cast<unsigned long>(left.count()));
}

}  // namespace Quorvant::Wrenfield
