// The link's input thread: reads the stream byte by byte into packets, runs
// the handshake, answers heartbeats, offers packets to the user filter and
// queues the rest for the callers; and a caller awaiting a packet that reads
// in the thread's place while the thread stands aside.
#include <algorithm>
#include <chrono>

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
// The least time the thread leaves the stream to callers after one read
// alone in its place (it takes it back when it next looks, at the latest
// kInputWaitMs on): long beside a conversation's turn, short beside a heartbeat's.
constexpr auto kLeftToCallers = std::chrono::milliseconds(2);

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
// microseconds away, and it looks briefly first. A caller that wants to read
// in the thread's place ends the look.
bool _awaitInput(aLinkHandle* link, bool conversing) {
  const auto arrived = [&] { return link->readerWanted || aStream_AwaitInput(link->stream, 0) != aErrNotReady; };
  if (conversing && aSpin_Briefly(arrived, aSpinClock::time_point::max())) return true;
  return aStream_AwaitInput(link->stream, kInputWaitMs) != aErrNotReady;
}

// What taking one byte from the stream came to.
enum class Taken { nothing, byte, packet, failed };

// Takes one byte into the handshake or the packet under assembly; the reader's.
Taken _takeByte(aLinkHandle* link) {
  uint8_t byte = 0;
  const aErr err = aStream_Read(link->stream, &byte, 1);
  if (err == aErrNotReady) return Taken::nothing;
  if (err != aErrNone) {
    aDebug_Print(aDEBUG_LINK, " sInPipeProcess(%d) IO_ERROR [aStream_Read()==>%d]\n", link->id, err);
    _report(link, LINK_IO_ERROR);
    return Taken::failed;
  }
  if (link->status == LINK_SYNCING) {
    sSyncByte(link, byte);
    return Taken::byte;
  }
  if (aPacket_AddByte(link->assembling, byte) != aErrNone) {
    aDebug_Print(aDEBUG_LINK, "Out of sync\n");
    sStartSync(link);
    return Taken::byte;
  }
  if (!aPacket_IsComplete(link->assembling)) return Taken::byte;
  if (sHandlePacket(link) != aErrNone) _report(link, LINK_PACKET_ERROR);
  return Taken::packet;
}

// The input thread's hold on the stream, given up while a caller reads in its place.
class ThreadReading {
 public:
  explicit ThreadReading(aLinkHandle* link) : link_(link) {}
  ~ThreadReading() {
    if (holding_) give();
  }
  ThreadReading(const ThreadReading&) = delete;
  ThreadReading& operator=(const ThreadReading&) = delete;

  // Whether the thread reads now; waits a while (at most kInputWaitMs) while
  // a caller reads in its place or has just done so.
  bool hold() {
    if (holding_ && !link_->readerWanted) return true;
    if (holding_) give();
    std::unique_lock<std::mutex> lock(link_->readerLock);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kInputWaitMs);
    while (link_->running) {
      if (link_->reader == aLinkHandle::Reader::none && !link_->readerWanted) {
        const auto resume = link_->readerLeftAt + kLeftToCallers;
        if (std::chrono::steady_clock::now() >= resume) {
          link_->reader = aLinkHandle::Reader::thread;
          holding_ = true;
          return true;
        }
        link_->readerChanged.wait_until(lock, resume);
      } else if (link_->readerChanged.wait_until(lock, until) == std::cv_status::timeout) {
        // A caller that ends its read alone says nothing (a wake-up per
        // exchange would cost more than the one it spares); one that waits on
        // the FIFO calls the thread back (_nudgeReader).
        return false;
      }
    }
    return false;
  }

 private:
  void give() {
    {
      std::lock_guard<std::mutex> guard(link_->readerLock);
      link_->reader = aLinkHandle::Reader::none;
      holding_ = false;
    }
    link_->readerChanged.notify_all();
  }

  aLinkHandle* link_;
  bool holding_ = false;
};

// Whether a caller reading in place may go on: the link runs undisturbed.
bool _callerMayRead(const aLinkHandle* link) {
  return link->running && link->status == LINK_RUNNING && !link->syncRequested && link->userFilterCount == 0;
}

// Makes the calling caller the stream's reader, or says why not (false).
bool _becomeReader(aLinkHandle* link, uint64_t deadline) {
  std::unique_lock<std::mutex> lock(link->readerLock);
  // Running is asked first: a stream is replaced only once a stop made it false.
  if (!_callerMayRead(link) || !aStream_CanInterruptWait(link->stream) || link->readerWanted ||
      link->reader == aLinkHandle::Reader::caller) {
    return false;  // another caller reads, or is about to: its packets reach this one through the FIFO
  }
  link->readerWanted = true;
  if (link->reader == aLinkHandle::Reader::thread) aStream_InterruptWait(link->stream);
  const uint64_t now = aTime_GetMSTicks();
  const bool free = now < deadline && link->readerChanged.wait_for(lock, std::chrono::milliseconds(deadline - now), [&] {
    return link->reader == aLinkHandle::Reader::none || !link->running;
  });
  link->readerWanted = false;
  if (free && _callerMayRead(link)) {
    link->reader = aLinkHandle::Reader::caller;
    return true;
  }
  lock.unlock();
  link->readerChanged.notify_all();  // the thread waits for the wish to end too
  return false;
}

void _endReading(aLinkHandle* link) {
  std::unique_lock<std::mutex> lock(link->readerLock);
  link->reader = aLinkHandle::Reader::none;
  if (link->awaitingCallers == 1) {
    link->readerLeftAt = std::chrono::steady_clock::now();
    return;
  }
  // Others awaiting packets may be waiting on the FIFO: the thread reads for them at once.
  link->readerLeftAt = {};
  lock.unlock();
  link->readerChanged.notify_all();
}

}  // namespace

namespace aLinkCore {

void* sInPipeProcess(void* argument) {
  auto* link = static_cast<aLinkHandle*>(argument);
  link->heartbeat = 0;
  link->syncState = kSyncStateIdle;
  _report(link, LINK_RUNNING);
  link->inReady = true;
  ThreadReading reading(link);
  bool conversing = false;
  while (link->running) {
    if (!reading.hold()) continue;
    if (link->syncRequested) {
      // The status says "syncing" before the request is seen as taken.
      sStartSync(link);
      link->syncRequested = false;
    }
    conversing = _awaitInput(link, conversing);
    if (link->readerWanted) continue;  // the wait was cut short for a caller
    if (!conversing) {
      _onSilence(link);
      continue;
    }
    switch (_takeByte(link)) {
      case Taken::nothing:
        _onSilence(link);
        // A stream that said "ready" (or cannot wait) yet had nothing must not make this a spin.
        aTime_MSSleep(1);
        break;
      case Taken::failed: aTime_MSSleep(kIoErrorPauseMs); break;
      case Taken::byte:
      case Taken::packet: break;
    }
  }
  return nullptr;
}

bool _readInPlace(aLinkHandle* link, aPacketFilter filter, const void* reference, uint64_t deadline,
                  aPacket** found) {
  *found = aPacketFifo_GetFirst(link->inFifo, filter, reference);
  if (*found != nullptr) return true;
  if (!_becomeReader(link, deadline)) return false;
  // The thread may have queued it before it stood aside.
  aPacket* packet = aPacketFifo_GetFirst(link->inFifo, filter, reference);
  uint64_t now = aTime_GetMSTicks();
  while (packet == nullptr && now < deadline && _callerMayRead(link)) {
    const unsigned long wait = static_cast<unsigned long>(std::min<uint64_t>(deadline - now, kInputWaitMs));
    if (aStream_AwaitInput(link->stream, wait) != aErrNotReady) {
      const Taken taken = _takeByte(link);
      if (taken == Taken::nothing || taken == Taken::failed) break;  // the thread takes care of such a stream
      if (taken == Taken::packet) packet = aPacketFifo_GetFirst(link->inFifo, filter, reference);
    }
    now = aTime_GetMSTicks();
  }
  _endReading(link);
  *found = packet;
  return packet != nullptr || now >= deadline;
}

void _nudgeReader(aLinkHandle* link) {
  {
    std::lock_guard<std::mutex> guard(link->readerLock);
    // The thread reads already, or a caller does and calls it back when it ends.
    if (link->reader != aLinkHandle::Reader::none) return;
    link->readerLeftAt = {};
  }
  link->readerChanged.notify_all();
}

void _reclaimReader(aLinkHandle* link) {
  std::unique_lock<std::mutex> lock(link->readerLock);
  while (link->reader == aLinkHandle::Reader::caller) {
    aStream_InterruptWait(link->stream);
    link->readerChanged.wait_for(lock, std::chrono::milliseconds(kInputWaitMs));
  }
}

}  // namespace aLinkCore
