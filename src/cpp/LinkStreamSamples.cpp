// Stream keys and the sample packets a module streams:
// [command, option, index | UEI_STREAM, type, (subindex), timestamp (8), value (1, 2 or 4), 0].
#include "common/aUEI.h"
#include "cpp/Link.h"

namespace Quorvant::Wrenfield {

namespace {

constexpr uint8_t kTypeOffset = 3;
constexpr uint8_t kTimestampBytes = 8;

// The size of a sample type's value; 0 for a type that carries none.
uint8_t valueSize(uint8_t type) {
  switch (type) {
    case STREAM_PACKET_U8:
    case STREAM_PACKET_SUBINDEX_U8: return 1;
    case STREAM_PACKET_U16:
    case STREAM_PACKET_SUBINDEX_U16: return 2;
    case STREAM_PACKET_U32:
    case STREAM_PACKET_SUBINDEX_U32: return 4;
    default: return 0;
  }
}

// Header and type, the subindex of the subindexed types, the timestamp, the
// value and the last byte.
uint8_t sampleLength(uint8_t type) {
  // Header and type take 4 bytes, then an optional subindex, an 8-byte timestamp, the value and a
  // trailing 0. For example, a subindexed 16-bit sample is 4+1+8+2+1 = 16 bytes, and a plain
  // 32-bit sample is 4+8+4+1 = 17.
  return static_cast<uint8_t>(kTypeOffset + 1 + (Link::isSubindexType(type) ? 1 : 0) + kTimestampBytes +
                              valueSize(type) + 1);
}

uint32_t bigEndian(const uint8_t* bytes, uint8_t size) {
  uint32_t value = 0;
  // Reads the bytes most significant first, so 0x01 0x02 gives 0x0102; a size of 0 gives 0.
  for (uint8_t i = 0; i < size; ++i) value = value << 8 | bytes[i];
  return value;
}

}  // namespace

uint64_t Link::createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex) {
  // The subindex sits in bits 32-39, above the module (24-31), command (16-23), option (8-15) and
  // index (0-7). For example, module 2, command 3, option 1, index 5 and subindex 0 give
  // 0x02030105.
  return static_cast<uint64_t>(subindex) << 32 | static_cast<uint64_t>(module) << 24 |
         static_cast<uint64_t>(command) << 16 | static_cast<uint64_t>(option) << 8 | index;
}

uint8_t Link::getStreamKeyElement(uint64_t key, uint8_t element) {
  switch (element) {
    case STREAM_KEY_MODULE: return static_cast<uint8_t>(key >> 24);
    case STREAM_KEY_COMMAND: return static_cast<uint8_t>(key >> 16);
    case STREAM_KEY_OPTION: return static_cast<uint8_t>(key >> 8);
    case STREAM_KEY_INDEX: return static_cast<uint8_t>(key);
    case STREAM_KEY_SUBINDEX: return static_cast<uint8_t>(key >> 32);
    // An unknown element gives 0, the same as an element whose value is 0.
    default: return 0;
  }
}

bool Link::isStreamPacket(const aPacket* packet) {
  return aUEI_isStreamPacket(packet);
}

uint8_t Link::getStreamPacketType(const aPacket* packet) {
  if (!isStreamPacket(packet)) return STREAM_PACKET_UNKNOWN;
  // A stream packet that continues or is continued is part of a byte string.
  if (packet->data[packet->length - 1] != 0) return STREAM_PACKET_BYTES;
  const uint8_t type = packet->data[kTypeOffset];
  // Any type number above the last subindexed type is reported as unknown.
  return type <= STREAM_PACKET_SUBINDEX_U32 ? type : uint8_t{STREAM_PACKET_UNKNOWN};
}

bool Link::isSubindexType(uint8_t type) {
  return type >= STREAM_PACKET_SUBINDEX_U8 && type <= STREAM_PACKET_SUBINDEX_U32;
}

bool Link::isStreamSample(const aPacket* packet) {
  const uint8_t type = getStreamPacketType(packet);
  // A nonzero value size rules out byte strings and unknown types, and the packet length must
  // match that type's sample layout exactly.
  return valueSize(type) != 0 && packet->data[packet->length - 1] == 0 && packet->length == sampleLength(type);
}

aErr Link::getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value, uint8_t* subindex) {
  if (!isStreamPacket(packet)) return aErrPacket;
  const uint8_t type = getStreamPacketType(packet);
  if (type == STREAM_PACKET_BYTES) return aErrSize;
  if (valueSize(type) == 0) return aErrUnknown;
  if (!isStreamSample(packet)) return aErrPacket;
  const uint8_t* field = packet->data + kTypeOffset + 1;
  // Reading the subindex moves `field` one byte on, so the timestamp and value start one byte
  // later for subindexed types.
  const uint8_t sampleSubindex = isSubindexType(type) ? *field++ : 0;
  if (subindex != nullptr) *subindex = sampleSubindex;
  // The 8-byte timestamp is read as two 32-bit halves because bigEndian returns at most 32 bits.
  if (timestamp != nullptr) *timestamp = static_cast<uint64_t>(bigEndian(field, 4)) << 32 | bigEndian(field + 4, 4);
  if (value != nullptr) *value = bigEndian(field + kTimestampBytes, valueSize(type));
  return aErrNone;
}

void Link::getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low) {
  // Null outputs are skipped, so a caller can ask for one half alone.
  if (high != nullptr) *high = static_cast<uint32_t>(timestamp >> 32);
  if (low != nullptr) *low = static_cast<uint32_t>(timestamp);
}

}  // namespace Quorvant::Wrenfield
