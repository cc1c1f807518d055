// The link engine's insides, shared by its files: the link record, the link
// table (aLinkTable.cpp), the input thread with the handshake and heartbeats
// (aLinkInput.cpp), the output thread with pooling and writes straight from
// the caller (aLinkOutput.cpp), the packet debug log (aLinkPacketDebug.cpp);
// the life cycle, the factories and the packet calls are in aLink.cpp.
// Not installed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/aLink.h"
#include "common/aPacketLog.h"
#include "common/aStream.h"
#include "common/aThread.h"
#include "common/packetfifo.h"

namespace aLinkCore {

constexpr uint16_t kLinkTag = 0xCEED;

enum SyncState : int {
  kSyncStateIdle = 0,
  kSyncStateStart = 1,
  kSyncStateByte1 = 2,
  kSyncStateByte2 = 3,
  kSyncStateByte3 = 4,
  kSyncStateByte4 = 5,
};

}  // namespace aLinkCore

// The link proper. The tag, running flag, status, ready flags, heartbeat and
// sync states and the pooled flag are shared by the caller's thread and the
// link's two threads, hence atomic. While the link runs only its input thread
// writes the status (a caller asks for a handshake through syncRequested).
// The packet under assembly, the handshake's address and the stream's input
// belong to the link's reader (see `reader`); the stream is written under the
// write lock (by the output thread or a caller writing through), and replaced
// (with the packet and the FIFOs) only under the lifecycle lock while no
// thread runs and no caller reads.
struct aLinkHandle {
  std::atomic<uint16_t> tag{0};
  aLinkRef id = 0;
  std::atomic<bool> running{false};
  std::atomic<uint32_t> status{LINK_NO_STREAM};
  // Atomic because callers reach the FIFOs while a reset replaces them.
  std::atomic<aPacketFifoId> inFifo{0};
  aPacket* assembling = nullptr;
  std::atomic<aPacketFifoId> outFifo{0};
  aThreadRef inThread = nullptr;
  aThreadRef outThread = nullptr;
  std::atomic<bool> inReady{false};
  std::atomic<bool> outReady{false};
  aStreamRef stream = nullptr;
  std::atomic<int> heartbeat{0};
  std::atomic<int> syncState{aLinkCore::kSyncStateIdle};
  std::atomic<bool> syncRequested{false};
  uint8_t syncAddress = 0;  // the reader's
  // The packet log and its size; every use, reads included, holds logLock.
  aPacketLog* log = nullptr;
  uint32_t logSize = 0;
  bool logEnabled = false;
  std::mutex logLock;
  // The user packet filters, offered each packet in the order they were
  // added; never removed while one runs. They belong to the link's holders,
  // so a reset keeps them.
  struct UserFilter {
    aLinkUserFilter filter;
    void* reference;
  };
  std::vector<UserFilter> userFilters;
  std::mutex userFilterLock;
  std::atomic<size_t> userFilterCount{0};  // changed under userFilterLock
  // Who reads the stream: the input thread, except while a caller that awaits
  // a packet reads in its place, which spares the reply its hand-off from the
  // thread to the caller. Only on a stream whose wait can be cut short (the
  // thread is asked to stand aside through readerWanted and the stream's
  // interrupt), and only while no user filter is installed, since those run
  // on the input thread. `reader` under readerLock; readerChanged tells of it.
  // A caller that read alone leaves the stream to callers: the thread takes
  // it back when it looks again (at most 100 ms on, and not before
  // readerLeftAt + 2 ms) or when a caller waits on the FIFO. A conversation's
  // next request finds it free, with no hand-over.
  enum class Reader { none, thread, caller };
  std::mutex readerLock;
  std::condition_variable readerChanged;
  Reader reader = Reader::none;
  std::chrono::steady_clock::time_point readerLeftAt;
  std::atomic<bool> readerWanted{false};
  std::atomic<int> awaitingCallers{0};  // callers inside aLink_AwaitFirst or aLink_AwaitPacket
  std::atomic<bool> pooled{false};
  // The output thread's last failed write, until a caller putting a packet is told of it.
  std::atomic<aErr> writeError{aErrNone};
  // Held from taking a packet to writing it, by the output thread and by a
  // caller writing through (so no packet overtakes one queued before it), and
  // while the stream is replaced.
  std::mutex writeLock;
  // Serialises start, stop, reset and initialisation of this link between callers.
  std::mutex lifecycle;
};

namespace aLinkCore {

using LinkPtr = std::shared_ptr<aLinkHandle>;
using PacketPtr = std::unique_ptr<aPacket, aPacketDeleter>;

struct LinkEntry {
  aLinkRef id;
  uint32_t identifier;
  uint32_t port;
  aLinkKind kind;
  int16_t useCount;
  LinkPtr link;
  // Its last holder let go and it is being destroyed: never held again.
  bool released = false;
  aServer* server = nullptr;  // the link server sharing this link
  aLinkRef parentLinkID = 0;  // destroyed together with this link
  std::optional<aCurveClientKeys> curve;  // a client link's keys, for its reset
};

// The link table (aLinkTable.cpp). Each function holds the table's lock for
// its own duration only and takes no other lock meanwhile.
aLinkRef sCreate(uint32_t identifier, uint32_t port, aLinkKind kind);
// Adds a holder to the newest link with this key that is still held and
// returns its ID, or 0.
aLinkRef sHoldEntryByKey(aLinkKind kind, uint32_t identifier, uint32_t port);
// Adds `delta` holders; returns the new count, or a negative value for an
// unknown ID or a link that lost its last holder (which no one holds again).
int sChangeUseCount(aLinkRef id, int delta);
bool sLookupEntryByID(aLinkRef id, LinkEntry* out);
// Runs `change` on the entry of `id` under the table lock; false for an unknown ID.
bool sWithEntry(aLinkRef id, const std::function<void(LinkEntry&)>& change);
// Whether a link server shares the USB module with this serial number.
bool sIsShared(uint32_t serialNumber);
LinkPtr sExtractEntry(aLinkRef id);
LinkPtr sGetLink(aLinkRef id);
// A link that has been initialised (tagged); creation's empty objects are not.
LinkPtr _initialised(aLinkRef id);

// The input thread and the callers reading in its place (aLinkInput.cpp).
void* sInPipeProcess(void* argument);
// Reads the stream in the input thread's place until a packet that `filter`
// takes is queued (it is taken into *found) or the deadline (aTime ticks)
// passes. False when the caller may not read in place, or had to stop before
// either: it then waits on the input FIFO instead.
bool _readInPlace(aLinkHandle* link, aPacketFilter filter, const void* reference, uint64_t deadline,
                  aPacket** found);
// For a caller about to wait on the input FIFO: the input thread reads at
// once unless a caller does (who calls it back when it ends).
void _nudgeReader(aLinkHandle* link);
// Waits until no caller reads in the input thread's place, cutting its wait
// short: before the stream is replaced, and once a user filter is installed.
void _reclaimReader(aLinkHandle* link);

// The output thread and the writes (aLinkOutput.cpp).
void* sOutPipeProcess(void* argument);
// Queues a packet of the engine's own for the output thread.
aErr _queue(aLinkHandle* link, uint8_t address, std::initializer_list<uint8_t> data);
// Writes the packet on the caller's thread when nothing is queued ahead of it
// and returns the write's result; empty when it must be queued instead.
std::optional<aErr> _writeThrough(aLinkHandle* link, const aPacket* packet);
// The error of the output thread's last failed write since the last call, or aErrNone.
aErr _takeWriteError(aLinkHandle* link);
// Writes what is still queued once the output thread has ended.
void _writeRemaining(aLinkHandle* link);
// Destroys the stream once no write is under way.
void _destroyStream(aLinkHandle* link);

// The packet debug log (aLinkPacketDebug.cpp): records a packet when the log is on.
void _logPacket(aLinkHandle* link, uint8_t type, const aPacket* packet);

}  // namespace aLinkCore
