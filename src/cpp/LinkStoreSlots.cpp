// Store slots: a module's stored files, each read and written through a
// handle in chunks of at most 25 bytes, every written chunk confirmed by the
// module's 8-bit sum of what it took.
#include <algorithm>
#include <cstring>

#include "common/aUEI.h"
#include "cpp/Link.h"
#include "cpp/LinkState.h"

namespace Quorvant::Wrenfield {

namespace {

constexpr uint8_t kErrorFlag = 0x80;
constexpr size_t kWriteChunk = 25;
constexpr uint8_t kSlotValueLength = 6;  // 0x04, sub-command, store, slot, 16-bit value

// What a slot reply must carry to answer a request.
struct SlotRequest {
  uint8_t module;
  uint8_t subCommand;
  uint8_t store;  // sub-commands 1-4
  uint8_t slot;  // sub-commands 1-4
  uint8_t handle;  // sub-commands 5-8
};

bool addressesSlot(uint8_t subCommand) {
  return subCommand <= SLOT_OPEN_WRITE;
}

uint8_t sSlotFilter(const aPacket* packet, const void* reference) {
  const auto* request = static_cast<const SlotRequest*>(reference);
  if (packet->address != request->module || packet->length < 4 || packet->data[0] != cmdSTORESLOT) return 0;
  if ((packet->data[1] & ~kErrorFlag) != request->subCommand) return 0;
  if (addressesSlot(request->subCommand))
    return packet->data[2] == request->store && packet->data[3] == request->slot;
  return packet->data[2] == request->handle;
}

// The module's error code of an error reply (byte 4 of replies that name a
// slot, byte 3 of those that name a handle); aErrNone for another reply.
aErr replyError(const aPacket& reply) {
  if ((reply.data[1] & kErrorFlag) == 0) return aErrNone;
  const uint8_t at = addressesSlot(reply.data[1] & ~kErrorFlag) ? 4 : 3;
  return reply.length > at && reply.data[at] != aErrNone ? aErr{reply.data[at]} : aErr{aErrUnknown};
}

uint8_t sum8(const uint8_t* bytes, size_t length) {
  uint8_t sum = 0;
  for (size_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
  return sum;
}

class SlotSession {
 public:
  // `bytes`: the call's size, which sets its overall deadline.
  SlotSession(aLinkRef linkId, uint8_t module, uint8_t store, uint8_t slot, size_t bytes = 0)
      : m_linkId(linkId), m_request{module, 0, store, slot, 0}, m_deadline(bytes, kWriteChunk) {}

  // One request [0x04, sub-command, fields..., payload] within the call's
  // deadline; *reply is the module's answer.
  aErr ask(uint8_t subCommand, const uint8_t* payload, size_t length, unsigned long timeoutMs,
           std::unique_ptr<aPacket, aPacketDeleter>* reply) {
    return exchange(subCommand, payload, length, m_deadline.wait(timeoutMs), reply);
  }

  // A 16-bit value of the slot: its capacity or its size.
  aErr value(uint8_t subCommand, size_t* out) {
    std::unique_ptr<aPacket, aPacketDeleter> reply;
    const aErr result = ask(subCommand, nullptr, 0, aREPLYWAIT_MS, &reply);
    if (result != aErrNone) return result;
    if (reply->length != kSlotValueLength) return aErrUnknown;
    *out = aUEI_RetrieveShort(reply->data + 4);
    return aErrNone;
  }

  // Opening fails as a whole with aErrMedia: the slot cannot be used now.
  aErr open(uint8_t subCommand) {
    std::unique_ptr<aPacket, aPacketDeleter> reply;
    if (ask(subCommand, nullptr, 0, aREPLYWAIT_SLOT_OPEN_MS, &reply) != aErrNone || reply->length < 5) return aErrMedia;
    m_request.handle = reply->data[4];
    return aErrNone;
  }

  aErr write(const uint8_t* bytes, size_t length) {
    std::unique_ptr<aPacket, aPacketDeleter> reply;
    const aErr result = ask(SLOT_WRITE, bytes, length, aREPLYWAIT_MS, &reply);
    if (result != aErrNone) return result;
    // The module's sum of what it took: anything else was not written as sent.
    return reply->data[3] == sum8(bytes, length) ? aErrNone : aErrIO;
  }

  // Reads the next bytes into `buffer` (at most `room`); *count is how many.
  aErr read(uint8_t* buffer, size_t room, size_t* count) {
    std::unique_ptr<aPacket, aPacketDeleter> reply;
    const aErr result = ask(SLOT_READ, nullptr, 0, aREPLYWAIT_MS, &reply);
    if (result != aErrNone) return result;
    if (reply->length <= 3) return aErrUnknown;
    *count = std::min<size_t>(reply->length - 3u, room);
    memcpy(buffer, reply->data + 3, *count);
    return aErrNone;
  }

  // A slot left open would hold its handle, so the close has its own wait even after the deadline.
  aErr close() {
    std::unique_ptr<aPacket, aPacketDeleter> reply;
    const aErr result = exchange(SLOT_CLOSE, nullptr, 0, aREPLYWAIT_MS, &reply);
    if (result != aErrNone) return result;
    return reply->length >= 4 ? aErr{reply->data[3]} : aErr{aErrUnknown};
  }

 private:
  // One request [0x04, sub-command, fields..., payload]; *reply is the module's answer.
  aErr exchange(uint8_t subCommand, const uint8_t* payload, size_t length, unsigned long timeoutMs,
                std::unique_ptr<aPacket, aPacketDeleter>* reply) {
    uint8_t data[aPACKET_MAXDATA] = {cmdSTORESLOT, subCommand};
    size_t used = 2;
    if (addressesSlot(subCommand)) {
      data[used++] = m_request.store;
      data[used++] = m_request.slot;
    } else {
      data[used++] = m_request.handle;
    }
    if (length != 0) memcpy(data + used, payload, length);
    m_request.subCommand = subCommand;
    aErr result = aErrNone;
    reply->reset(aLink_Exchange(m_linkId, m_request.module, static_cast<uint8_t>(used + length), data,
                                {sSlotFilter, &m_request, timeoutMs}, &result));
    return result != aErrNone ? result : replyError(**reply);
  }

  aLinkRef m_linkId;
  SlotRequest m_request;
  CallDeadline m_deadline;
};

}  // namespace

aErr Link::storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, size_t* capacity) {
  if (capacity == nullptr) return aErrParam;
  if (const aErr checked = m_impl->checkModule(module); checked != aErrNone) return checked;
  return SlotSession(m_impl->linkId, module, store, slot).value(SLOT_CAPACITY, capacity);
}

aErr Link::storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, size_t* size) {
  if (size == nullptr) return aErrParam;
  if (const aErr checked = m_impl->checkModule(module); checked != aErrNone) return checked;
  return SlotSession(m_impl->linkId, module, store, slot).value(SLOT_SIZE, size);
}

aErr Link::loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data, size_t length) {
  if (data == nullptr && length != 0) return aErrParam;
  if (const aErr checked = m_impl->checkModule(module); checked != aErrNone) return checked;
  SlotSession session(m_impl->linkId, module, store, slot, length);
  // The module keeps what it took when the slot closes, so a write that
  // cannot fit would destroy the old contents: it is refused before opening.
  size_t capacity = 0;
  if (const aErr known = session.value(SLOT_CAPACITY, &capacity); known != aErrNone) return known;
  if (length > capacity) return aErrSize;
  if (const aErr opened = session.open(SLOT_OPEN_WRITE); opened != aErrNone) return opened;
  aErr result = aErrNone;
  for (size_t sent = 0; sent < length && result == aErrNone;) {
    const size_t chunk = std::min(length - sent, kWriteChunk);
    result = session.write(data + sent, chunk);
    sent += chunk;
  }
  const aErr closed = session.close();
  return result != aErrNone ? result : closed;
}

aErr Link::unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer, size_t capacity,
                           size_t* length) {
  if (length == nullptr || (buffer == nullptr && capacity != 0)) return aErrParam;
  *length = 0;
  if (const aErr checked = m_impl->checkModule(module); checked != aErrNone) return checked;
  SlotSession session(m_impl->linkId, module, store, slot, capacity);
  size_t size = 0;
  if (const aErr sized = session.value(SLOT_SIZE, &size); sized != aErrNone) return sized;
  if (const aErr opened = session.open(SLOT_OPEN_READ); opened != aErrNone) return opened;
  const size_t wanted = std::min(size, capacity);
  aErr result = aErrNone;
  while (*length < wanted && result == aErrNone) {
    size_t count = 0;
    result = session.read(buffer + *length, wanted - *length, &count);
    *length += count;
  }
  const aErr closed = session.close();
  if (result != aErrNone) return result;
  if (closed != aErrNone) return closed;
  return size > capacity ? aErrOverrun : aErrNone;
}

}  // namespace Quorvant::Wrenfield
