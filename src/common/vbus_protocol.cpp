// Framing and payload coding of the virtual bus protocol.
#include "common/vbus_protocol.h"

#include "common/aByteOrder.h"

namespace vbus {

// True for the request types listed. Any other value, including one outside the Type enumeration,
// gives false.
bool isRequest(uint8_t type) {
  switch (static_cast<Type>(type)) {
    case Type::List:
    case Type::Open:
    case Type::String:
    case Type::Claim:
    case Type::Release:
    case Type::Bind:
    case Type::Bulk:
    case Type::ClearHalt:
    case Type::HidOpen:
    case Type::HidWrite:
    case Type::HidRead:
      return true;
  }
  return false;
}

// Reads bytes 0–7, so the caller must supply at least 8: two magic bytes, the version, the type,
// then a little-endian 32-bit payload length that may not exceed kMaxPayload.
std::optional<Header> parseHeader(const uint8_t* bytes) {
  if (bytes[0] != kMagic0 || bytes[1] != kMagic1 || bytes[2] != kVersion) return std::nullopt;
  Header header;
  header.type = bytes[3];
  header.length = aByteOrder_GetLE32(bytes + 4);
  if (header.length > kMaxPayload) return std::nullopt;
  return header;
}

// Builds the 8-byte header that parseHeader accepts, followed by the payload. A 3-byte payload
// gives an 11-byte frame whose length bytes are 03 00 00 00.
std::vector<uint8_t> frame(uint8_t type, const std::vector<uint8_t>& payload) {
  Writer header;
  header.u8(kMagic0).u8(kMagic1).u8(kVersion).u8(type).u32(static_cast<uint32_t>(payload.size()));
  std::vector<uint8_t> bytes = header.data();
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

Writer& Writer::u8(uint8_t value) {
  data_.push_back(value);
  return *this;
}

// Writes least significant byte first, matching the little-endian reads in Reader and parseHeader:
// 0x1234 becomes 34 12.
Writer& Writer::u16(uint16_t value) {
  data_.push_back(static_cast<uint8_t>(value));
  data_.push_back(static_cast<uint8_t>(value >> 8));
  return *this;
}

Writer& Writer::u32(uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) data_.push_back(static_cast<uint8_t>(value >> shift));
  return *this;
}

Writer& Writer::bytes(const uint8_t* data, size_t length) {
  if (length > 0) data_.insert(data_.end(), data, data + length);
  return *this;
}

// The bounds test subtracts rather than adds, so a huge length cannot wrap around. Once a read
// fails, failed_ stays set and every later read fails too, so a sequence of reads can be checked
// once at the end.
bool Reader::take(size_t length, const uint8_t*& out) {
  if (failed_ || length > length_ - position_) {
    failed_ = true;
    return false;
  }
  out = data_ + position_;
  position_ += length;
  return true;
}

bool Reader::u8(uint8_t& value) {
  const uint8_t* p = nullptr;
  if (!take(1, p)) return false;
  value = p[0];
  return true;
}

bool Reader::u16(uint16_t& value) {
  const uint8_t* p = nullptr;
  if (!take(2, p)) return false;
  value = aByteOrder_GetLE16(p);
  return true;
}

bool Reader::u32(uint32_t& value) {
  const uint8_t* p = nullptr;
  if (!take(4, p)) return false;
  value = aByteOrder_GetLE32(p);
  return true;
}

// Reinterprets the unsigned bits, so 0xFFFFFFFF reads as -1.
bool Reader::i32(int32_t& value) {
  uint32_t raw = 0;
  if (!u32(raw)) return false;
  value = static_cast<int32_t>(raw);
  return true;
}

bool Reader::bytes(size_t length, const uint8_t*& out) { return take(length, out); }

}  // namespace vbus
