/*
 * Converts between client frames (address byte, length byte, then data) and packets, decides which
 * client requests may reach the link, and matches module packets to the request at the module. The
 * broker checks each frame with aServerFrame_ToRequest, and ServerExchange uses _isReplyTo and
 * _doesPacketContinue on the module's answers.
 */
#include "common/aServerFrames.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/aDebug.h"
#include "common/aLink.h"
#include "common/aUEI.h"

bool aServerFrame_ToPacket(const uint8_t* frame, size_t size, aPacket* packet) {
  // The length byte must equal the data after it: a frame {4, 3, a, b, c} has size 5 and 3 == 5 -
  // 2. A size below 2 is refused before frame[1] is read.
  if (frame == nullptr || size < 2 || size > aPACKET_MAXWIRE || frame[1] != size - 2) {
    aDebug_Print(aDEBUG_SERVER, "Bad content packet: dSize: %d\n", static_cast<int>(size));
    return false;
  }
  *packet = aPacket{};
  packet->tag = aPACKET_TAG;
  packet->address = frame[0];
  packet->length = frame[1];
  // The whole frame's size, that is length + 2.
  packet->received = static_cast<uint8_t>(size);
  memcpy(packet->data, frame + 2, packet->length);
  return true;
}

// The caller's frame must hold packet->length + 2 bytes.
size_t aServerFrame_FromPacket(const aPacket* packet, uint8_t* frame) {
  frame[0] = packet->address;
  frame[1] = packet->length;
  memcpy(frame + 2, packet->data, packet->length);
  return packet->length + 2u;
}

bool aServerFrame_ToRequest(const uint8_t* frame, size_t size, aPacket* packet) {
  if (!aServerFrame_ToPacket(frame, size, packet)) return false;
  // Only a nonzero even address (a module) or an empty address query passes; odd addresses, zero
  // and other address-query packets are refused.
  const bool module = packet->address != 0 && packet->address % 2 == 0;
  const bool addressQuery = packet->address == ADDRESS_QUERY && packet->length == 0;
  if (module || addressQuery) return true;
  if (packet->address == cmdFORCEROUTE) aDebug_Print(aDEBUG_SERVER, "Blocking cmdFORCEROUTE from remote client\n");
  aDebug_Print(aDEBUG_SERVER, "Refused client packet for address %d\n", packet->address);
  return false;
}

bool _doesPacketContinue(const aPacket* packet) {
  // Only a full byte-string packet that says more follows continues the run.
  return aUEI_isUEIPayload(packet) && aUEI_getBytesFullPacket(packet) && aUEI_getBytesContinue(packet) != 0;
}

bool _isResponseRequired(const aPacket* packet) {
  // Continuing byte-string packets get no reply, so of a run only the last one is awaited.
  return packet->address != cmdFORCEROUTE && !_doesPacketContinue(packet);
}

bool _isReplyTo(const aPacket* reply, const aPacket* request) {
  // Any empty packet answers an empty address query.
  if (request->address == ADDRESS_QUERY && request->length == 0) return reply->length == 0;
  // A request with data needs a reply with at least one byte, since min(length, 1) is 1; an empty
  // request needs none.
  if (reply->address != request->address || reply->length < std::min<uint8_t>(request->length, 1)) return false;
  // Different first bytes match only when the request has no data.
  if (request->length == 0 || reply->data[0] != request->data[0]) return request->length == 0;
  if (!aUEI_isUEIPayload(request)) return true;
  // Positions past the request's length do not constrain the reply: a two-byte request checks the
  // option only, not the index.
  const auto same = [&](uint8_t position, uint8_t mask) {
    return request->length <= position ||
           (reply->length > position && (reply->data[position] & mask) == (request->data[position] & mask));
  };
  return same(1, UEI_OPTION_MASK) && same(2, UEI_INDEX_MASK);
}

void _printWFPacket(const aPacket* packet) {
  if (!aDebug_Enabled(aDEBUG_SERVER)) return;
  if (packet->length < 2) {
    aDebug_Print(aDEBUG_SERVER, "Weird Packet: Address: %d, Size: %d\n", packet->address, packet->length);
    return;
  }
  std::string line;
  for (uint8_t i = 0; i < packet->length; ++i) {
    char text[8];
    snprintf(text, sizeof text, "0x%X ", packet->data[i]);
    line += text;
  }
  aDebug_Print(aDEBUG_SERVER, "Address: %d, Size: %d Data: %s\n", packet->address, packet->length, line.c_str());
}
