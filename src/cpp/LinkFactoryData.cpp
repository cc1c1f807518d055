// Factory data: a module's factory data areas (index 0-15), read and written
// 26 bytes per packet and closed by an end request that names the total, so
// the module can tell a complete transfer from a broken one. The end request
// names no area: it ends the transfer under way, so every transfer opens with
// its first packet, an empty set too.
#include <algorithm>
#include <cstring>

#include "common/aUEI.h"
#include "cpp/Link.h"
#include "cpp/LinkState.h"

namespace Quorvant::Wrenfield {

namespace {

constexpr uint8_t kIndexMask = 0x0F;
constexpr uint8_t kFirst = 0x40;  // first packet of a transfer
constexpr uint8_t kData = 0x10;  // data packet of a set
constexpr uint8_t kEnd = 0x20;  // end of a transfer, then the byte count
constexpr uint8_t kErrorFlag = 0x80;
constexpr size_t kChunk = aPACKET_MAXDATA - 2;
constexpr size_t kLargestArea = 0xFFFF;  // the end request counts in 16 bits

struct FactoryRequest {
  uint8_t module;
  uint8_t index;
};

uint8_t sFactoryFilter(const aPacket* packet, const void* reference) {
  const auto* request = static_cast<const FactoryRequest*>(reference);
  return packet->address == request->module && packet->length > 1 && packet->data[0] == cmdFACTORYDATA &&
         (packet->data[1] == request->index || packet->data[1] == (request->index | kErrorFlag));
}

// One request [0x5E, control, payload]; an error reply's code is the result.
aErr ask(aLinkRef linkId, const FactoryRequest& request, const CallDeadline& deadline, uint8_t control,
         const uint8_t* payload, size_t length, std::unique_ptr<aPacket, aPacketDeleter>* reply) {
  uint8_t data[aPACKET_MAXDATA] = {cmdFACTORYDATA, control};
  if (length != 0) memcpy(data + 2, payload, length);
  aErr result = aErrNone;
  reply->reset(aLink_Exchange(linkId, request.module, static_cast<uint8_t>(2 + length), data,
                             {sFactoryFilter, &request, deadline.wait(aREPLYWAIT_MS)}, &result));
  if (result != aErrNone) return result;
  if (((*reply)->data[1] & kErrorFlag) == 0) return aErrNone;
  return (*reply)->length > 2 && (*reply)->data[2] != aErrNone ? aErr{(*reply)->data[2]} : aErr{aErrUnknown};
}

aErr endTransfer(aLinkRef linkId, const FactoryRequest& request, const CallDeadline& deadline, size_t count) {
  uint8_t total[2];
  aUEI_StoreShort(total, static_cast<uint16_t>(count));
  std::unique_ptr<aPacket, aPacketDeleter> reply;
  return ask(linkId, request, deadline, kEnd, total, sizeof total, &reply);  // the module answers with the area's index
}

}  // namespace

aErr Link::getFactoryData(uint8_t module, uint8_t index, uint8_t* buffer, size_t capacity, size_t* length) {
  if (length == nullptr || (buffer == nullptr && capacity != 0) || index > kIndexMask) return aErrParam;
  *length = 0;
  if (const aErr checked = m_impl->checkModule(module); checked != aErrNone) return checked;
  const FactoryRequest request{module, index};
  const CallDeadline deadline(capacity, kChunk);
  size_t count = 0;
  uint8_t flags = kFirst;
  for (bool full = true; full; flags = 0) {
    std::unique_ptr<aPacket, aPacketDeleter> reply;
    const aErr result = ask(m_impl->linkId, request, deadline, static_cast<uint8_t>(index | flags), nullptr, 0, &reply);
    if (result != aErrNone) return result;
    const size_t bytes = reply->length - 2u;
    if (bytes > capacity - count) return aErrOverrun;
    if (bytes != 0) memcpy(buffer + count, reply->data + 2, bytes);
    count += bytes;
    full = reply->length == aPACKET_MAXDATA;
  }
  const aErr ended = endTransfer(m_impl->linkId, request, deadline, count);
  if (ended != aErrNone) return ended;
  *length = count;
  return aErrNone;
}

aErr Link::setFactoryData(uint8_t module, uint8_t index, const uint8_t* data, size_t length) {
  if ((data == nullptr && length != 0) || index > kIndexMask || length > kLargestArea) return aErrParam;
  if (const aErr checked = m_impl->checkModule(module); checked != aErrNone) return checked;
  const FactoryRequest request{module, index};
  const CallDeadline deadline(length, kChunk);
  uint8_t flags = kFirst | kData;
  size_t sent = 0;
  do {
    const size_t chunk = std::min(length - sent, kChunk);
    std::unique_ptr<aPacket, aPacketDeleter> reply;
    const aErr result =
        ask(m_impl->linkId, request, deadline, static_cast<uint8_t>(index | flags), data + sent, chunk, &reply);
    if (result != aErrNone) return result;
    if (reply->length != 2) return aErrSize;
    sent += chunk;
    flags = kData;
  } while (sent < length);
  return endTransfer(m_impl->linkId, request, deadline, length);
}

}  // namespace Quorvant::Wrenfield
