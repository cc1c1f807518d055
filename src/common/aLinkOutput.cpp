// The link's output thread: writes queued packets, one at a time or pooled
// into writes of up to 4096 bytes, and the writes callers make themselves
// when nothing is queued ahead of them.
#include <algorithm>
#include <cstring>
#include <optional>

#include "common/aDebug.h"
#include "common/aLinkCore.h"

using namespace aLinkCore;

namespace {

constexpr size_t kPoolSize = 4096;
constexpr unsigned long kOutputWaitMs = 1000;

size_t _frame(const aPacket* packet, uint8_t* out) {
  out[0] = packet->address;
  out[1] = packet->length;
  memcpy(out + 2, packet->data, packet->length);
  return packet->length + 2u;
}

aErr _writeOne(aLinkHandle* link, const aPacket* packet) {
  uint8_t framed[aPACKET_MAXWIRE];
  const aErr err = aStream_Write(link->stream, framed, _frame(packet, framed));
  if (err != aErrNone) aDebug_Print(aDEBUG_LINK, "sOutPipeProcess error writing: %d\n", err);
  return err;
}

// Writes `first` and whatever else is queued, up to kPoolSize bytes, in one write.
aErr _writePooled(aLinkHandle* link, const aPacket* first) {
  uint8_t batch[kPoolSize];
  size_t used = _frame(first, batch);
  while (kPoolSize - used >= aPACKET_MAXWIRE) {
    PacketPtr next(aPacketFifo_Get(link->outFifo));
    if (next == nullptr) break;
    used += _frame(next.get(), batch + used);
  }
  const aErr err = aStream_Write(link->stream, batch, used);
  if (err != aErrNone) aDebug_Print(aDEBUG_LINK, "sOutPipeProcess error writing pooled: %d\n", err);
  return err;
}

// Runs with the write lock held.
aErr _send(aLinkHandle* link, const aPacket* packet) {
  // Recorded before it leaves, so that a quick reply never precedes its request in the log.
  _logPacket(link, aPACKETLOG_WRITTEN, packet);
  return link->pooled ? _writePooled(link, packet) : _writeOne(link, packet);
}

}  // namespace

namespace aLinkCore {

aErr _queue(aLinkHandle* link, uint8_t address, std::initializer_list<uint8_t> data) {
  uint8_t bytes[aPACKET_MAXDATA] = {};  // never null, also for an empty packet
  std::copy(data.begin(), data.end(), bytes);
  PacketPtr packet(aPacket_CreateWithData(address, static_cast<uint8_t>(data.size()), bytes));
  if (packet == nullptr) return aErrMemory;
  return aPacketFifo_Put(link->outFifo, packet.get());
}

void* sOutPipeProcess(void* argument) {
  auto* link = static_cast<aLinkHandle*>(argument);
  link->outReady = true;
  while (link->running) {
    if (!aPacketFifo_AwaitQueued(link->outFifo, kOutputWaitMs)) continue;
    std::lock_guard<std::mutex> guard(link->writeLock);
    PacketPtr packet{aPacketFifo_Get(link->outFifo)};
    if (packet == nullptr) continue;
    // Nobody waits on this thread's writes: the failure is kept for the next
    // caller who puts a packet, so lost packets do not pass unnoticed.
    const aErr err = _send(link, packet.get());
    if (err != aErrNone) link->writeError = err;
  }
  return nullptr;
}

void _writeRemaining(aLinkHandle* link) {
  std::lock_guard<std::mutex> guard(link->writeLock);
  while (PacketPtr packet{aPacketFifo_Get(link->outFifo)}) _writeOne(link, packet.get());
}

// A packet with nothing queued ahead of it goes out on the caller's thread:
// handing it to the output thread would add a thread wake-up to every request.
// Pooled links keep the queue, which gathers packets into one write. Empty
// when the packet must be queued instead.
std::optional<aErr> _writeThrough(aLinkHandle* link, const aPacket* packet) {
  if (link->pooled || link->status != LINK_RUNNING) return std::nullopt;
  std::lock_guard<std::mutex> guard(link->writeLock);
  if (!link->running || aPacketFifo_GetLength(link->outFifo) != 0) return std::nullopt;
  return _send(link, packet);
}

aErr _takeWriteError(aLinkHandle* link) { return link->writeError.exchange(aErrNone); }

void _destroyStream(aLinkHandle* link) {
  std::lock_guard<std::mutex> guard(link->writeLock);
  if (link->stream != nullptr) aStream_Destroy(&link->stream);
}

}  // namespace aLinkCore
