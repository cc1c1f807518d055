// One exchange of a request and its reply on a link, and the module address
// query, the link's own.
#include <memory>

#include "common/aLink.h"
#include "common/aReplyWaits.h"

namespace {

using PacketPtr = std::unique_ptr<aPacket, aPacketDeleter>;

// The answer to the module address query: a packet without data.
uint8_t sAddressReply(const aPacket* packet, const void*) {
  // The address query's answer is told apart from other incoming packets only by carrying no data.
  return packet->length == 0;
}

}  // namespace

aPacket* aLink_Exchange(aLinkRef link, const aPacket* const* request, size_t count, const aLinkReplyMatch& match,
                        aErr* result) {
  // Checked before the drain, so a wait of 0 leaves the queue untouched and sends nothing.
  if (match.timeoutMs == 0) {
    *result = aErrTimeout;
    return nullptr;
  }
  // Uses `stale` when given, else `answer`, so at least every packet the reply filter would take
  // is cleared before the request leaves.
  aLink_DrainPackets(link, match.stale != nullptr ? match.stale : match.answer, match.reference);
  for (size_t i = 0; i < count; ++i) {
    *result = aLink_PutPacket(link, request[i]);
    // Stops at the first failed put; packets already put have gone out, and the rest are never
    // sent.
    if (*result != aErrNone) return nullptr;
  }
  // A null reply becomes aErrTimeout whatever ended the wait, including a link that is not
  // running.
  aPacket* reply = aLink_AwaitFirst(link, match.answer, match.reference, match.timeoutMs);
  *result = reply != nullptr ? aErrNone : aErrTimeout;
  return reply;
}

aPacket* aLink_Exchange(aLinkRef link, uint8_t address, uint8_t length, const uint8_t* data,
                        const aLinkReplyMatch& match, aErr* result) {
  const PacketPtr request(aPacket_CreateWithData(address, length, data));
  if (request == nullptr) {
    *result = aErrResource;
    return nullptr;
  }
  // `request` still owns the packet and frees it when this returns.
  const aPacket* const packets[] = {request.get()};
  return aLink_Exchange(link, packets, 1, match, result);
}

aErr aLink_GetModuleAddress(aLinkRef link, uint8_t* address) {
  if (address == nullptr) return aErrParam;
  *address = 0;
  // The query has length 0, but data still points at a real byte.
  const uint8_t none = 0;
  aErr result = aErrNone;
  const PacketPtr reply(
      aLink_Exchange(link, ADDRESS_QUERY, 0, &none, {sAddressReply, nullptr, aREPLYWAIT_MS}, &result));
  if (reply == nullptr) return result;
  // A reply from address 0 names no module.
  if (reply->address == 0) return aErrIO;
  *address = reply->address;
  return aErrNone;
}
