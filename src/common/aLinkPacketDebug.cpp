// The link's packet debug log: a ring of the packets that went out and came
// in, enabled, sized, read and written by the caller.
#include <cstring>

#include "common/aLinkCore.h"

using namespace aLinkCore;

namespace aLinkCore {

// Takes logLock, the same lock the enable, disable, read and write calls below take, so a packet
// is never recorded while the ring is created or read. It returns without recording when no log
// exists yet or the log is disabled. Each record is address, length, then the data, so a packet
// with 3 data bytes makes a 5-byte record.
void _logPacket(aLinkHandle* link, uint8_t type, const aPacket* packet) {
  std::lock_guard<std::mutex> guard(link->logLock);
  if (link->log == nullptr || !link->logEnabled) return;
  // Only the first two bytes are set here; the rest start at zero and the memcpy fills just
  // `length` of them.
  uint8_t framed[aPACKET_MAXWIRE] = {packet->address, packet->length};
  memcpy(framed + 2, packet->data, packet->length);
  aPacketLog_Put(link->log, type, packet->length + 2u, framed);
}

}  // namespace aLinkCore

// The size counts only while no log exists: once Enable has created the ring this returns
// aErrBusy. A negative size is stored as 0, which Enable turns into the default size.
aErr aLink_PacketDebug_SetLogSize(aLinkRef id, int32_t size) {
  LinkPtr link = _initialised(id);
  if (link == nullptr || size > static_cast<int32_t>(aPACKETLOG_MAXSIZE)) return aErrParam;
  std::lock_guard<std::mutex> guard(link->logLock);
  if (link->log != nullptr) return aErrBusy;
  link->logSize = size < 0 ? 0 : static_cast<uint32_t>(size);
  return aErrNone;
}

aErr aLink_PacketDebug_Enable(aLinkRef id) {
  LinkPtr link = _initialised(id);
  if (link == nullptr) return aErrParam;
  std::lock_guard<std::mutex> guard(link->logLock);
  // Enabling again after a Disable reuses the existing ring and keeps the records it already
  // holds.
  if (link->log == nullptr) {
    link->log = aPacketLog_Create(link->logSize != 0 ? link->logSize : aPACKETLOG_DEFAULTSIZE);
    if (link->log == nullptr) return aErrResource;
  }
  link->logEnabled = true;
  return aErrNone;
}

aErr aLink_PacketDebug_Disable(aLinkRef id) {
  LinkPtr link = _initialised(id);
  if (link == nullptr) return aErrParam;
  std::lock_guard<std::mutex> guard(link->logLock);
  if (link->log == nullptr) return aErrNotReady;
  // The ring stays allocated with its records, so Read still works after a Disable.
  link->logEnabled = false;
  return aErrNone;
}

aErr aLink_PacketDebug_Read(aLinkRef id, uint8_t* type, uint32_t* length, uint8_t* buffer) {
  LinkPtr link = _initialised(id);
  if (link == nullptr) return aErrParam;
  std::lock_guard<std::mutex> guard(link->logLock);
  if (link->log == nullptr) return aErrNotReady;
  return aPacketLog_Get(link->log, type, length, buffer);
}

// Puts a record of any type the caller chooses into the same ring, alongside the packets
// _logPacket records.
aErr aLink_PacketDebug_Write(aLinkRef id, uint8_t type, uint32_t length, const uint8_t* bytes) {
  LinkPtr link = _initialised(id);
  if (link == nullptr) return aErrParam;
  std::lock_guard<std::mutex> guard(link->logLock);
  if (link->log == nullptr) return aErrNotReady;
  return aPacketLog_Put(link->log, type, length, bytes);
}
