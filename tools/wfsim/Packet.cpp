/*
 * Frames packets as an address byte, a length byte and the data, and rebuilds them from a byte
 * stream one byte at a time. A zero where an address is expected is thrown away, and so is any
 * header whose length exceeds the limit.
 */
#include "Packet.h"

#include <algorithm>
#include <cstring>

namespace wfsim {

std::vector<uint8_t> Packet::wire() const {
  std::vector<uint8_t> bytes(2 + data.size());
  bytes[0] = address;
  bytes[1] = static_cast<uint8_t>(data.size());
  std::copy(data.begin(), data.end(), bytes.begin() + 2);
  return bytes;
}

// Every packet in and out is logged this way, so it is kept cheap.
std::string hexBytes(const uint8_t* bytes, size_t length, const char* separator) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const size_t separatorLength = strlen(separator);
  std::string text;
  text.reserve(length * (2 + separatorLength));
  for (size_t i = 0; i < length; ++i) {
    if (i > 0) text.append(separator, separatorLength);
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

PacketAssembler::PacketAssembler() { partial_.data.reserve(kMaxPacketData); }

// Bytes 05 02 AA BB yield a packet on BB, and a length of 0 completes one on the length byte
// itself. The returned pointer is into partial_, which the next packet overwrites.
PacketAssembler::Result PacketAssembler::add(uint8_t byte) {
  Result result;
  if (received_ == 0) {
    if (byte == 0) {
      result.discarded[0] = byte;
      result.discardedCount = 1;
      return result;
    }
    partial_.address = byte;
    partial_.data.clear();
    received_ = 1;
    return result;
  }
  if (received_ == 1) {
    if (byte > kMaxPacketData) {
      result.discarded = {partial_.address, byte};
      result.discardedCount = 2;
      received_ = 0;
      return result;
    }
    length_ = byte;
    received_ = 2;
  } else {
    partial_.data.push_back(byte);
    ++received_;
  }
  if (partial_.data.size() == length_) {
    result.packet = &partial_;
    received_ = 0;
  }
  return result;
}

}  // namespace wfsim
