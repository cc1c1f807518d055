// The link's input thread: reads the stream byte by byte into packets, runs
// the handshake, answers heartbeats, offers packets to the user filter and
// queues the rest for the callers.
#include "common/aDebug.h"
#include "common/aLinkCore.h"
#include "common/aSpin.h"
#include "common/aTime.h"

using namespace aLinkCore;

namespace {

// How long the input thread sleeps on a silent stream before it looks at the
// running flag again, and what counts as silence during a handshake.
constexpr unsigned long kInputWaitMs = 100;
constexpr unsigned long kIoErrorPauseMs = 100;
constexpr int kSyncQueries = 6;

// The input thread's word on the status; a stop under way keeps its own.
void _report(aLinkHandle* link, uint32_t status) {
  uint32_t current = link->status.load();
  while (current != LINK_STOPPING && !link->status.compare_exchange_weak(current, status)) {
  }
}

void sStartSync(aLinkHandle* link) {
  aDebug_Print(aDEBUG_LINK, " sInPipeProcess(%d) -- syncing\n", link->id);
  _report(link, LINK_SYNCING);
  link->syncState = kSyncStateStart;
  aPacket_Reset(link->assembling);
  for (int i = 0; i < kSyncQueries; ++i) {
    if (_queue(link, ADDRESS_QUERY, {}) != aErrNone) return;
  }
  link->syncState = kSyncStateByte1;
}

// The handshake is complete after two answers in a row of the same even
// address with length 0.
void sSyncByte(aLinkHandle* link, uint8_t byte) {
  switch (link->syncState.load()) {
    case kSyncStateByte1:
      if (byte == 0 || (byte & 1) != 0) {
        sStartSync(link);
      } else {
        link->syncAddress = byte;
        link->syncState = kSyncStateByte2;
      }
      break;
    case kSyncStateByte2: link->syncState = byte == 0 ? kSyncStateByte3 : kSyncStateStart; break;
    case kSyncStateByte3: link->syncState = byte == link->syncAddress ? kSyncStateByte4 : kSyncStateStart; break;
    case kSyncStateByte4:
      if (byte == 0) {
        link->syncState = kSyncStateIdle;
        _report(link, LINK_RUNNING);
      } else {
        link->syncState = kSyncStateStart;
      }
      break;
    default: sStartSync(link); break;
  }
}

// Answers a heartbeat (address, 2, 0x00, s) with s + 2; true when it was one.
bool sHandleHBBackChannel(aLinkHandle* link, const aPacket* packet) {
  if (packet->length != 2 || packet->data[0] != cmdHEARTBEAT) return false;
  const uint8_t state = packet->data[1];
  if (state == 0) {
    link->heartbeat = 2;
    aDebug_Print(aDEBUG_HEARTBEAT, " sHandleHBBackChannel() %s\n", "sending HB UP");
  } else if (state == 1) {
    link->heartbeat = 3;
    aDebug_Print(aDEBUG_HEARTBEAT, " sHandleHBBackChannel() %s\n", "sending HB DOWN");
  }
  _queue(link, packet->address, {cmdHEARTBEAT, static_cast<uint8_t>(state + 2)});
  link->heartbeat = 0;
  return true;
}

aErr sHandlePacket(aLinkHandle* link) {
  const aPacket* packet = link->assembling;
  if (!aPacket_IsComplete(packet)) return aErrNone;
  _logPacket(link, aPACKETLOG_RECEIVED, packet);
  bool consumed = false;
  {
    std::lock_guard<std::mutex> guard(link->userFilterLock);
    for (const aLinkHandle::UserFilter& user : link->userFilters) {
      consumed = user.filter(packet, user.reference);
      if (consumed) break;
    }
  }
  aErr result = aErrNone;
  if (!consumed && !sHandleHBBackChannel(link, packet)) result = aPacketFifo_Put(link->inFifo, packet);
  aPacket_Reset(link->assembling);
  return result;
}

// Nothing came in while the stream was waited on.
void _onSilence(aLinkHandle* link) {
  if (link->status == LINK_SYNCING) sStartSync(link);
}

// Sleeps on the stream instead of asking it again and again, so an idle link
// costs nothing; while bytes are coming in, the next ones (the reply to the
// request the last packet answered, the rest of a burst) are likely
// microseconds away, and it looks briefly first.
bool _awaitInput(aLinkHandle* link, bool conversing) {
  const auto arrived = [&] { return aStream_AwaitInput(link->stream, 0) != aErrNotReady; };
  if (conversing && aSpin_Briefly(arrived, aSpinClock::time_point::max())) return true;
  return aStream_AwaitInput(link->stream, kInputWaitMs) != aErrNotReady;
}

}  // namespace

namespace aLinkCore {

void* sInPipeProcess(void* argument) {
  auto* link = static_cast<aLinkHandle*>(argument);
  link->heartbeat = 0;
  link->syncState = kSyncStateIdle;
  _report(link, LINK_RUNNING);
  link->inReady = true;
  bool conversing = false;
  while (link->running) {
    if (link->syncRequested) {
      // The status says "syncing" before the request is seen as taken.
      sStartSync(link);
      link->syncRequested = false;
    }
    conversing = _awaitInput(link, conversing);
    if (!conversing) {
      _onSilence(link);
      continue;
    }
    uint8_t byte = 0;
    const aErr err = aStream_Read(link->stream, &byte, 1);
    if (err == aErrNotReady) {
      _onSilence(link);
      // A stream that said "ready" (or cannot wait) yet had nothing must not make this a spin.
      aTime_MSSleep(1);
      continue;
    }
    if (err != aErrNone) {
      aDebug_Print(aDEBUG_LINK, " sInPipeProcess(%d) IO_ERROR [aStream_Read()==>%d]\n", link->id, err);
      _report(link, LINK_IO_ERROR);
      aTime_MSSleep(kIoErrorPauseMs);
      continue;
    }
    if (link->status == LINK_SYNCING) {
      sSyncByte(link, byte);
      continue;
    }
    if (aPacket_AddByte(link->assembling, byte) != aErrNone) {
      aDebug_Print(aDEBUG_LINK, "Out of sync\n");
      sStartSync(link);
      continue;
    }
    if (sHandlePacket(link) != aErrNone) _report(link, LINK_PACKET_ERROR);
  }
  return nullptr;
}

}  // namespace aLinkCore
