// The Link's exchanges: UEIs and raw command packets out, their replies back,
// as whole exchanges or as separate sends and receives.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/aDebug.h"
#include "cpp/Link.h"
#include "cpp/LinkState.h"
#include "cpp/ueiReply.h"

namespace Quorvant::Wrenfield {

namespace {

constexpr uint8_t kMaxCommandData = aPACKET_MAXDATA - 1;

// Writes a scalar value most significant byte first; the count written, or
// -1 for a kind that is not a scalar.
int storeValue(const uei& message, uint8_t* bytes) {
  switch (message.kind) {
    case UEI_VOID: return 0;
    case UEI_BYTE: bytes[0] = message.value.byteVal; return 1;
    case UEI_SHORT: aUEI_StoreShort(bytes, message.value.shortVal); return 2;
    case UEI_INT: aUEI_StoreInt(bytes, message.value.intVal); return 4;
    default: return -1;
  }
}

size_t putHeader(const uei& message, uint8_t* data) {
  data[0] = message.command;
  data[1] = message.option;
  data[2] = message.index;
  return UEI_HEADER_LENGTH;
}

aErr addPacket(uint8_t module, const uint8_t* data, size_t length, std::vector<PacketPtr>* packets) {
  packets->emplace_back(aPacket_CreateWithData(module, static_cast<uint8_t>(length), data));
  return packets->back() != nullptr ? aErrNone : aErrResource;
}

// A byte string as a run of packets: up to 24 bytes each, then the trailer.
aErr bytesPackets(const uei& message, std::vector<PacketPtr>* packets) {
  const ueiBytes& bytes = message.value.bytes;
  if (bytes.data == nullptr && bytes.length != 0) return aErrParam;
  size_t sent = 0;
  uint32_t count = 0;
  do {
    uint8_t data[aPACKET_MAXDATA];
    size_t length = putHeader(message, data);
    const size_t chunk = std::min<size_t>(bytes.length - sent, UEI_BYTES_CHUNK);
    if (chunk != 0) memcpy(data + length, bytes.data + sent, chunk);
    length += chunk;
    sent += chunk;
    const uint8_t more = sent < bytes.length ? UEI_BYTES_MORE : 0;
    data[length++] = static_cast<uint8_t>(more | (count++ & UEI_BYTES_SEQUENCE_MASK));
    if (const aErr made = addPacket(message.module, data, length, packets); made != aErrNone) return made;
  } while (sent < bytes.length);
  return aErrNone;
}

// The packets of a UEI message: a byte string's run, or one packet with the
// subindex (when given) ahead of the scalar value.
aErr ueiPackets(const uei& message, const uint8_t* subindex, std::vector<PacketPtr>* packets) {
  if (message.kind == UEI_BYTES && subindex == nullptr) return bytesPackets(message, packets);
  uint8_t data[aPACKET_MAXDATA];
  size_t length = putHeader(message, data);
  if (subindex != nullptr) data[length++] = *subindex;
  const int valueLength = storeValue(message, data + length);
  if (valueLength < 0) return aErrParam;  // byte strings are never subindexed
  return addPacket(message.module, data, length + static_cast<size_t>(valueLength), packets);
}

// One exchange of the request's packets and their reply (aLink_Exchange).
PacketPtr exchange(aLinkRef linkId, const std::vector<PacketPtr>& request, const aLinkReplyMatch& match,
                   aErr* result) {
  std::vector<const aPacket*> packets;
  for (const PacketPtr& packet : request) packets.push_back(packet.get());
  return PacketPtr(aLink_Exchange(linkId, packets.data(), packets.size(), match, result));
}

aErr putPackets(aLinkRef linkId, const std::vector<PacketPtr>& packets) {
  for (const PacketPtr& packet : packets) {
    if (const aErr put = aLink_PutPacket(linkId, packet.get()); put != aErrNone) return put;
  }
  return aErrNone;
}

// How long the reply to a request may take: a long byte string keeps the module busy.
unsigned long replyWait(const uei& request) {
  if (request.kind != UEI_BYTES || request.value.bytes.length <= aREPLYWAIT_LARGE_PAYLOAD_BYTES) return aREPLYWAIT_MS;
  aDebug_Print(aDEBUG_LINK, "Expanding the reply wait for a large payload: %lu\n", aREPLYWAIT_LARGE_PAYLOAD_MS);
  return aREPLYWAIT_LARGE_PAYLOAD_MS;
}

// Names in the record what the reply to `request` carries: its module,
// command and index, and its option byte (a set's answer marks it with
// UEI_SET_REPLY, a get's has the plain option).
void expectReply(const uei& request, uei* reply) {
  reply->module = request.module;
  reply->command = request.command;
  const uint8_t option = request.option & UEI_OPTION_MASK;
  reply->option = (request.option & UEI_SET) != 0 ? static_cast<uint8_t>(option | UEI_SET_REPLY) : option;
  reply->index = request.index & UEI_INDEX_MASK;
}

// A reply to the UEI record's module, command, option byte and index.
uint8_t sUEIReplyMatch(const aPacket* packet, const void* reference) {
  return ueiReplyMatches(packet, *static_cast<const uei*>(reference));
}

// Decodes a scalar reply (or an error reply) into the record.
void takeScalar(const aPacket& packet, uei* message) {
  if (ueiTakeErrorReply(&packet, message)) return;
  const uint8_t* value = packet.data + UEI_HEADER_LENGTH;
  switch (packet.length) {
    case 3:
      message->kind = UEI_VOID;
      break;
    case 4:
      message->kind = UEI_BYTE;
      message->value.byteVal = value[0];
      break;
    case 5:
      message->kind = UEI_SHORT;
      message->value.shortVal = aUEI_RetrieveShort(value);
      break;
    case 7:
      message->kind = UEI_INT;
      message->value.intVal = aUEI_RetrieveInt(value);
      break;
    default: break;  // a length that is no scalar kind leaves the record as it was
  }
}

// The next packet of the byte string the record receives (packets arrive in
// sequence), or an error reply.
uint8_t sBytesPartMatch(const aPacket* packet, const void* reference) {
  const auto* message = static_cast<const uei*>(reference);
  if (!ueiReplyMatches(packet, *message)) return 0;
  if ((packet->data[2] & UEI_ERROR) != 0) return 1;
  return packet->length > UEI_HEADER_LENGTH && aUEI_getBytesSequence(packet) == message->value.bytes.sequence;
}

// Takes a packet of a byte string into the record's buffer; false when the
// string ends there: an error reply (marked in the record), or more bytes
// than the buffer holds (aErrMemory in *result).
bool takeBytesPart(const aPacket& packet, uei* message, aErr* result) {
  if (ueiTakeErrorReply(&packet, message)) return false;
  ueiBytes& bytes = message->value.bytes;
  const size_t payload = packet.length - UEI_HEADER_LENGTH - 1u;
  if (payload > bytes.length - *bytes.received) {
    *result = aErrMemory;
    return false;
  }
  if (payload != 0) memcpy(bytes.data + *bytes.received, packet.data + UEI_HEADER_LENGTH, payload);
  *bytes.received += payload;
  bytes.more = aUEI_getBytesContinue(&packet);
  return bytes.more != 0;
}

// A byte string in answer to `request`: its first packet is the exchange's
// reply, the rest follow in sequence, each within the ordinary wait.
aErr exchangeForBytes(aLinkRef linkId, const std::vector<PacketPtr>& request, unsigned long waitMs, uei* reply) {
  ueiBytes& bytes = reply->value.bytes;
  if ((bytes.data == nullptr && bytes.length != 0) || bytes.received == nullptr) return aErrParam;
  bytes.sequence = 0;
  bytes.more = 0;
  *bytes.received = 0;
  aErr result = aErrNone;
  // Any packet of the string is stale before the request leaves, not only a first one.
  PacketPtr part = exchange(linkId, request, {sBytesPartMatch, reply, waitMs, sUEIReplyMatch}, &result);
  while (part != nullptr && takeBytesPart(*part, reply, &result)) {
    // The sender numbers its packets modulo 128, so long strings wrap.
    bytes.sequence = (bytes.sequence + 1) & UEI_BYTES_SEQUENCE_MASK;
    part.reset(aLink_AwaitFirst(linkId, sBytesPartMatch, reply, aREPLYWAIT_MS));
    if (part == nullptr) result = aErrTimeout;
  }
  return result;
}

// One UEI exchange: the request (a byte string as its run of packets, or a
// scalar with the subindex, when given, ahead of its value), then its reply
// decoded into the record.
aErr exchangeMessage(aLinkRef linkId, const uei& request, const uint8_t* subindex, uei* reply) {
  if (reply == nullptr) return aErrParam;
  std::vector<PacketPtr> packets;
  if (const aErr made = ueiPackets(request, subindex, &packets); made != aErrNone) return made;
  const unsigned long waitMs = replyWait(request);
  expectReply(request, reply);  // the request's packets are made: the records may be one
  if (reply->kind == UEI_BYTES) return exchangeForBytes(linkId, packets, waitMs, reply);
  aErr result = aErrNone;
  const PacketPtr answer = exchange(linkId, packets, {sUEIReplyMatch, reply, waitMs}, &result);
  if (answer != nullptr) takeScalar(*answer, reply);
  return result;
}

// A raw reply: from one module, led by the given data bytes. Modules behind
// one router answer on its one link, often with the same leading bytes, so
// the address tells whose reply it is.
struct CommandMatch {
  uint8_t module;
  const uint8_t* bytes;
  uint8_t length;
};

uint8_t sCommandFilter(const aPacket* packet, const void* reference) {
  const auto* match = static_cast<const CommandMatch*>(reference);
  return packet->address == match->module && packet->length >= match->length &&
         memcmp(packet->data, match->bytes, match->length) == 0;
}

// The raw command packet [command, data[0 .. length-1]] to `module`.
aErr commandPacket(uint8_t module, uint8_t command, uint8_t length, const uint8_t* data,
                   std::vector<PacketPtr>* packet) {
  if (length > kMaxCommandData || (data == nullptr && length != 0)) return aErrParam;
  uint8_t bytes[aPACKET_MAXDATA];
  bytes[0] = command;
  if (length != 0) memcpy(bytes + 1, data, length);
  return addPacket(module, bytes, length + 1u, packet);
}

// Hands a raw reply's data to the caller (room for aPACKET_MAXDATA bytes).
void takeCommandReply(const aPacket& reply, uint8_t* length, uint8_t* data) {
  *length = std::min(reply.length, aPACKET_MAXDATA);
  memcpy(data, reply.data, *length);
}

}  // namespace

aErr Link::sendUEI(const uei& message) {
  if (const aErr checked = m_impl->checkModule(message.module); checked != aErrNone) return checked;
  std::vector<PacketPtr> packets;
  const aErr made = ueiPackets(message, nullptr, &packets);
  return made != aErrNone ? made : putPackets(m_impl->linkId, packets);
}

aErr Link::sendUEI(const uei& message, uint8_t subindex) {
  if (const aErr checked = m_impl->checkModule(message.module); checked != aErrNone) return checked;
  std::vector<PacketPtr> packets;
  const aErr made = ueiPackets(message, &subindex, &packets);
  return made != aErrNone ? made : putPackets(m_impl->linkId, packets);
}

aErr Link::receiveUEI(uint8_t module, uint8_t, uint8_t, uint8_t, uei* message) {
  if (message == nullptr) return aErrParam;
  if (const aErr checked = m_impl->checkModule(module); checked != aErrNone) return checked;
  const PacketPtr reply(aLink_AwaitFirst(m_impl->linkId, sUEIReplyMatch, message, replyWait(*message)));
  if (reply == nullptr) return aErrTimeout;
  takeScalar(*reply, message);
  return aErrNone;
}

aErr Link::receiveUEI(uint8_t module, uint8_t, uint8_t, uint8_t, uei* message, aPacketFilter filter) {
  if (message == nullptr || filter == nullptr) return aErrParam;
  if (const aErr checked = m_impl->checkModule(module); checked != aErrNone) return checked;
  const PacketPtr reply(aLink_AwaitFirst(m_impl->linkId, filter, message, replyWait(*message)));
  return reply != nullptr ? aErrNone : aErrTimeout;
}

aErr Link::dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index) {
  if (const aErr checked = m_impl->checkModule(module); checked != aErrNone) return checked;
  uei pattern{};
  pattern.module = module;
  pattern.command = command;
  pattern.option = option;
  pattern.index = index;
  aLink_DrainPackets(m_impl->linkId, sUEIReplyMatch, &pattern);
  return aErrNone;
}

aErr Link::exchangeUEI(const uei& request, uei* reply) {
  if (const aErr checked = m_impl->checkModule(request.module); checked != aErrNone) return checked;
  return exchangeMessage(m_impl->linkId, request, nullptr, reply);
}

aErr Link::exchangeUEI(const uei& request, uint8_t subindex, uei* reply) {
  if (const aErr checked = m_impl->checkModule(request.module); checked != aErrNone) return checked;
  return exchangeMessage(m_impl->linkId, request, &subindex, reply);
}

aErr Link::sendPacket(uint8_t module, uint8_t command, uint8_t length, const uint8_t* data) {
  if (!m_impl->connected()) return aErrConnection;
  if (const aErr checked = m_impl->checkAddress(module); checked != aErrNone) return checked;
  std::vector<PacketPtr> packet;
  const aErr made = commandPacket(module, command, length, data, &packet);
  return made != aErrNone ? made : putPackets(m_impl->linkId, packet);
}

aErr Link::receivePacket(uint8_t module, const uint8_t* match, uint8_t* length, uint8_t* data) {
  if (const aErr checked = m_impl->checkModule(module); checked != aErrNone) return checked;
  if (match == nullptr || length == nullptr || data == nullptr || *length > aPACKET_MAXDATA) return aErrParam;
  const CommandMatch wanted{module, match, *length};
  const PacketPtr reply(aLink_AwaitFirst(m_impl->linkId, sCommandFilter, &wanted, aREPLYWAIT_MS));
  if (reply == nullptr) return aErrTimeout;
  takeCommandReply(*reply, length, data);
  return aErrNone;
}

aErr Link::dropMatchingPackets(uint8_t module, const uint8_t* match, uint8_t length) {
  if (const aErr checked = m_impl->checkModule(module); checked != aErrNone) return checked;
  if (match == nullptr || length > aPACKET_MAXDATA) return aErrParam;
  const CommandMatch unwanted{module, match, length};
  aLink_DrainPackets(m_impl->linkId, sCommandFilter, &unwanted);
  return aErrNone;
}

aErr Link::exchangePacket(uint8_t module, uint8_t command, uint8_t length, const uint8_t* data, const uint8_t* match,
                          uint8_t matchLength, uint8_t* replyLength, uint8_t* reply) {
  if (const aErr checked = m_impl->checkModule(module); checked != aErrNone) return checked;
  if (match == nullptr || matchLength > aPACKET_MAXDATA || replyLength == nullptr || reply == nullptr) return aErrParam;
  std::vector<PacketPtr> packet;
  if (const aErr made = commandPacket(module, command, length, data, &packet); made != aErrNone) return made;
  const CommandMatch wanted{module, match, matchLength};
  aErr result = aErrNone;
  const PacketPtr answer = exchange(m_impl->linkId, packet, {sCommandFilter, &wanted, aREPLYWAIT_MS}, &result);
  if (answer != nullptr) takeCommandReply(*answer, replyLength, reply);
  return result;
}

}  // namespace Quorvant::Wrenfield
