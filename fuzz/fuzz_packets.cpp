// Bytes from a module: packets assembled byte by byte as the link's input
// thread does, and each complete packet read as a UEI reply. The first byte
// says whether the caller heeds aPacket_AddByte's refusals (as the link
// does, resetting) or ignores them (the contract must stay safe).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/aPacket.h"
#include "common/aUEI.h"
#include "cpp/ueiReply.h"

namespace {

void _read_as_reply(const aPacket* packet) {
  uint8_t copy[aPACKET_MAXDATA];
  if (packet->length > aPACKET_MAXDATA) abort();  // a complete packet fits its data area
  memcpy(copy, packet->data, packet->length);
  uei message{};
  message.module = packet->address;
  message.command = packet->length > 0 ? copy[0] : 0;
  message.option = packet->length > 1 ? copy[1] : 0;
  message.index = packet->length > 2 ? copy[2] & UEI_INDEX_MASK : 0;
  if (Quorvant::Wrenfield::ueiReplyMatches(packet, message)) Quorvant::Wrenfield::ueiTakeErrorReply(packet, &message);
  aUEI_getBytesSequence(packet);
  aUEI_getBytesContinue(packet);
  aUEI_getBytesFullPacket(packet);
  aUEI_isNotUEIPayload(packet);
  aUEI_isUEIPayload(packet);
  aUEI_isStreamPacket(packet);
  if (packet->length >= 4) aUEI_RetrieveInt(packet->data);
  if (packet->length >= 2) aUEI_RetrieveShort(packet->data);
  uint8_t command = 0;
  aPacket_GetCmd(packet, &command);
  aPacket_GetOption(packet, &command);
  aPacket_GetIndex(packet, &command);
  aPacket* duplicate = aPacket_Copy(packet);
  aPacket_Destroy(&duplicate);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool heedRefusals = (data[0] & 1) != 0;
  aPacket* packet = aPacket_Create();
  for (size_t i = 1; i < size; ++i) {
    const aErr err = aPacket_AddByte(packet, data[i]);
    if (err != aErrNone && heedRefusals) {
      aPacket_Reset(packet);
      continue;
    }
    if (aPacket_IsComplete(packet)) {
      _read_as_reply(packet);
      aPacket_Reset(packet);
    }
  }
  aPacket_Destroy(&packet);
  return 0;
}
