#include "common/aLink.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "common/aDebug.h"
#include "common/aServer_ZeroMQ.h"
#include "common/aSpin.h"
#include "common/aThread.h"
#include "common/aTime.h"
#include "common/packetfifo.h"

namespace {

constexpr uint16_t kLinkTag = 0xCEED;
constexpr uint32_t kStreamIdentifier = 0xFFFFFFFF;
constexpr size_t kPoolSize = 4096;
// How long the input thread sleeps on a silent stream before it looks at the
// running flag again, and what counts as silence during a handshake.
constexpr unsigned long kInputWaitMs = 100;
constexpr unsigned long kIoErrorPauseMs = 100;
constexpr unsigned long kOutputWaitMs = 1000;
constexpr int kPollPeriodMs = 10;
constexpr int kPollCount = 200;  // start and sync give up after 2 s
constexpr int kSyncQueries = 6;
constexpr unsigned long kSyncSettleMs = 100;
constexpr int kRebuildAttempts = 20;
constexpr unsigned long kRebuildPauseMs = 100;

enum SyncState : int {
  kSyncStateIdle = 0,
  kSyncStateStart = 1,
  kSyncStateByte1 = 2,
  kSyncStateByte2 = 3,
  kSyncStateByte3 = 4,
  kSyncStateByte4 = 5,
};

using PacketPtr = std::unique_ptr<aPacket, aPacketDeleter>;

}  // namespace

// The link proper. The tag, running flag, status, ready flags, heartbeat and
// sync states and the pooled flag are shared by the caller's thread and the
// link's two threads, hence atomic. While the link runs only its input thread
// writes the status (a caller asks for a handshake through syncRequested).
// The packet under assembly belongs to the input thread while it runs; the
// stream is read by the input thread and written by the output thread only,
// and replaced (with the packet and the FIFOs) only under the lifecycle lock
// while no thread runs.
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
  std::atomic<int> syncState{kSyncStateIdle};
  std::atomic<bool> syncRequested{false};
  uint8_t syncAddress = 0;  // input thread only
  // The packet log and its size; every use, reads included, holds logLock.
  aPacketLog* log = nullptr;
  uint32_t logSize = 0;
  bool logEnabled = false;
  std::mutex logLock;
  // The user packet filter; never removed while it runs.
  aLinkUserFilter userFilter = nullptr;
  void* userFilterReference = nullptr;
  std::mutex userFilterLock;
  std::atomic<bool> pooled{false};
  // Held from taking a packet to writing it, by the output thread and by a
  // caller writing through (so no packet overtakes one queued before it), and
  // while the stream is replaced.
  std::mutex writeLock;
  // Serialises start, stop, reset and initialisation of this link between callers.
  std::mutex lifecycle;
};

namespace {

using LinkPtr = std::shared_ptr<aLinkHandle>;

struct LinkEntry {
  aLinkRef id;
  uint32_t identifier;
  uint32_t port;
  aLinkKind kind;
  int16_t useCount;
  LinkPtr link;
  aServer* server = nullptr;  // the link server sharing this link
  aLinkRef parentLinkID = 0;  // destroyed together with this link
};

// The link table, newest entry first. Each table function holds the lock for
// its own duration only and takes no other lock meanwhile.
struct LinkTable {
  std::mutex lock;  // "aLink_Managed"
  std::list<LinkEntry> entries;
  aLinkRef nextId = 1;
};

LinkTable& _links() {
  static LinkTable table;
  return table;
}

aLinkRef sCreate(uint32_t identifier, uint32_t port, aLinkKind kind) {
  try {
    auto link = std::make_shared<aLinkHandle>();
    LinkTable& table = _links();
    std::lock_guard<std::mutex> guard(table.lock);
    const aLinkRef id = table.nextId++;
    link->id = id;
    table.entries.push_front(LinkEntry{id, identifier, port, kind, 0, std::move(link)});
    return id;
  } catch (...) {
    return 0;
  }
}

// The ID of the newest link with this key that is still held, or 0. Caller-
// supplied streams are never shared, so they have no key.
aLinkRef sLookupEntryByKey(aLinkKind kind, uint32_t identifier, uint32_t port) {
  LinkTable& table = _links();
  std::lock_guard<std::mutex> guard(table.lock);
  for (const auto& entry : table.entries) {
    if (entry.kind == kind && entry.identifier == identifier && entry.port == port && entry.useCount > 0) {
      return entry.id;
    }
  }
  return 0;
}

// Adds `delta` holders; returns the new count, or a negative value for an unknown ID.
int sChangeUseCount(aLinkRef id, int delta) {
  LinkTable& table = _links();
  std::lock_guard<std::mutex> guard(table.lock);
  for (auto& entry : table.entries) {
    if (entry.id == id) {
      entry.useCount = static_cast<int16_t>(entry.useCount + delta);
      return entry.useCount;
    }
  }
  return -1;
}

bool sLookupEntryByID(aLinkRef id, LinkEntry* out) {
  LinkTable& table = _links();
  std::lock_guard<std::mutex> guard(table.lock);
  for (const auto& entry : table.entries) {
    if (entry.id == id) {
      *out = entry;
      return true;
    }
  }
  return false;
}

// Runs `change` on the entry of `id` under the table lock; false for an unknown ID.
bool sWithEntry(aLinkRef id, const std::function<void(LinkEntry&)>& change) {
  LinkTable& table = _links();
  std::lock_guard<std::mutex> guard(table.lock);
  for (auto& entry : table.entries) {
    if (entry.id == id) {
      change(entry);
      return true;
    }
  }
  return false;
}

// A USB module that a link server shares is reached through the server only.
bool sIsShared(uint32_t serialNumber) {
  LinkTable& table = _links();
  std::lock_guard<std::mutex> guard(table.lock);
  for (const auto& entry : table.entries) {
    if (entry.kind == aLINK_KIND_USB && entry.identifier == serialNumber && entry.server != nullptr) return true;
  }
  return false;
}

LinkPtr sExtractEntry(aLinkRef id) {
  LinkTable& table = _links();
  std::lock_guard<std::mutex> guard(table.lock);
  for (auto at = table.entries.begin(); at != table.entries.end(); ++at) {
    if (at->id == id) {
      LinkPtr link = std::move(at->link);
      table.entries.erase(at);
      return link;
    }
  }
  return nullptr;
}

LinkPtr sGetLink(aLinkRef id) {
  LinkEntry entry{};
  return sLookupEntryByID(id, &entry) ? entry.link : nullptr;
}

// A link that has been initialised (tagged); creation's empty objects are not.
LinkPtr _initialised(aLinkRef id) {
  LinkPtr link = sGetLink(id);
  return link != nullptr && link->tag == kLinkTag ? link : nullptr;
}

aErr _queue(aLinkHandle* link, uint8_t address, std::initializer_list<uint8_t> data) {
  uint8_t bytes[aPACKET_MAXDATA] = {};  // never null, also for an empty packet
  std::copy(data.begin(), data.end(), bytes);
  PacketPtr packet(aPacket_CreateWithData(address, static_cast<uint8_t>(data.size()), bytes));
  if (packet == nullptr) return aErrMemory;
  return aPacketFifo_Put(link->outFifo, packet.get());
}

void _logPacket(aLinkHandle* link, uint8_t type, const aPacket* packet) {
  std::lock_guard<std::mutex> guard(link->logLock);
  if (link->log == nullptr || !link->logEnabled) return;
  uint8_t framed[aPACKET_MAXWIRE] = {packet->address, packet->length};
  memcpy(framed + 2, packet->data, packet->length);
  aPacketLog_Put(link->log, type, packet->length + 2u, framed);
}

// ---- input thread ----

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
    if (link->userFilter != nullptr) consumed = link->userFilter(packet, link->userFilterReference);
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

// ---- output thread ----

size_t _frame(const aPacket* packet, uint8_t* out) {
  out[0] = packet->address;
  out[1] = packet->length;
  memcpy(out + 2, packet->data, packet->length);
  return packet->length + 2u;
}

void _writeOne(aLinkHandle* link, const aPacket* packet) {
  uint8_t framed[aPACKET_MAXWIRE];
  const aErr err = aStream_Write(link->stream, framed, _frame(packet, framed));
  if (err != aErrNone) aDebug_Print(aDEBUG_LINK, "sOutPipeProcess error writing: %d\n", err);
}

// Writes `first` and whatever else is queued, up to kPoolSize bytes, in one write.
void _writePooled(aLinkHandle* link, const aPacket* first) {
  uint8_t batch[kPoolSize];
  size_t used = _frame(first, batch);
  while (kPoolSize - used >= aPACKET_MAXWIRE) {
    PacketPtr next(aPacketFifo_Get(link->outFifo));
    if (next == nullptr) break;
    used += _frame(next.get(), batch + used);
  }
  const aErr err = aStream_Write(link->stream, batch, used);
  if (err != aErrNone) aDebug_Print(aDEBUG_LINK, "sOutPipeProcess error writing pooled: %d\n", err);
}

// Runs with the write lock held.
void _send(aLinkHandle* link, const aPacket* packet) {
  // Recorded before it leaves, so that a quick reply never precedes its request in the log.
  _logPacket(link, aPACKETLOG_WRITTEN, packet);
  if (link->pooled) {
    _writePooled(link, packet);
  } else {
    _writeOne(link, packet);
  }
}

void* sOutPipeProcess(void* argument) {
  auto* link = static_cast<aLinkHandle*>(argument);
  link->outReady = true;
  while (link->running) {
    if (!aPacketFifo_AwaitQueued(link->outFifo, kOutputWaitMs)) continue;
    std::lock_guard<std::mutex> guard(link->writeLock);
    if (PacketPtr packet{aPacketFifo_Get(link->outFifo)}) _send(link, packet.get());
  }
  // Stopping: what was queued before (the route-off packet last) still goes out.
  std::lock_guard<std::mutex> guard(link->writeLock);
  while (PacketPtr packet{aPacketFifo_Get(link->outFifo)}) _writeOne(link, packet.get());
  return nullptr;
}

// A packet with nothing queued ahead of it goes out on the caller's thread:
// handing it to the output thread would add a thread wake-up to every request.
// Pooled links keep the queue, which gathers packets into one write. False
// when the packet must be queued instead.
bool _writeThrough(aLinkHandle* link, const aPacket* packet) {
  if (link->pooled || link->status != LINK_RUNNING) return false;
  std::lock_guard<std::mutex> guard(link->writeLock);
  if (!link->running || aPacketFifo_GetLength(link->outFifo) != 0) return false;
  _send(link, packet);
  return true;
}

void _destroyStream(aLinkHandle* link) {
  std::lock_guard<std::mutex> guard(link->writeLock);
  if (link->stream != nullptr) aStream_Destroy(&link->stream);
}

// ---- life cycle ----

bool _pollFor(const std::function<bool()>& done) {
  for (int i = 0; i < kPollCount; ++i) {
    if (done()) return true;
    aTime_MSSleep(kPollPeriodMs);
  }
  return done();
}

// Ends both threads; runs with the lifecycle lock held.
aErr _joinThreads(aLinkHandle* link) {
  link->running = false;
  int joined = 0;
  if (link->inThread != nullptr) joined |= aThread_Destroy(&link->inThread);
  if (link->outThread != nullptr) joined |= aThread_Destroy(&link->outThread);
  return joined == 0 ? aErrNone : aErrUnknown;
}

aErr _stop(aLinkHandle* link) {
  const uint32_t status = link->status;
  if (status == LINK_STOPPING || status == LINK_STOPPED) return aErrNone;
  aDebug_Print(aDEBUG_LINK, " aLink_Stop(%d)\n", link->id);
  link->status = LINK_STOPPING;
  aErr result = aErrNone;
  if (link->inThread != nullptr && link->outThread != nullptr) {
    // The route-off packet is queued after the running flag clears, so that it
    // also wakes an output thread waiting for work; it goes out either way,
    // as the last packet, before that thread ends.
    link->running = false;
    result = _queue(link, cmdFORCEROUTE, {0x00});
    const aErr joined = _joinThreads(link);
    if (joined != aErrNone) result = joined;
  }
  link->inReady = false;
  link->outReady = false;
  aPacket_Reset(link->assembling);
  link->status = link->stream != nullptr ? LINK_STOPPED : LINK_NO_STREAM;
  link->heartbeat = 0;
  return result;
}

aErr _destroyFifo(std::atomic<aPacketFifoId>& fifo) {
  aPacketFifoId id = fifo.exchange(0);
  return id != 0 ? aPacketFifo_Destroy(&id) : aErrNone;
}

void _releaseResources(aLinkHandle* link) {
  _destroyFifo(link->inFifo);
  _destroyFifo(link->outFifo);
  _destroyStream(link);
  if (link->assembling != nullptr) aPacket_Destroy(&link->assembling);
  std::lock_guard<std::mutex> guard(link->logLock);
  if (link->log != nullptr) aPacketLog_Destroy(&link->log);
  link->logSize = 0;
  link->logEnabled = false;
}

// Makes a new stream for a link of a kind that can be rebuilt.
aErr _buildStream(const LinkEntry& entry, aStreamRef* stream) {
  switch (entry.kind) {
    case aLINK_KIND_USB: return aStream_CreateUSB(entry.identifier, stream);
    case aLINK_KIND_TCPIP: return aStream_CreateSocket(entry.identifier, static_cast<uint16_t>(entry.port), stream);
    case aLINK_KIND_CLIENT: return aStream_CreateClient(entry.identifier, static_cast<uint16_t>(entry.port), stream);
    default: return aErrParam;
  }
}

bool _baudCode(uint32_t baudRate, uint32_t* code) {
  static const uint32_t rates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
  for (uint32_t i = 0; i < sizeof rates / sizeof rates[0]; ++i) {
    if (rates[i] == baudRate) {
      *code = i;
      return true;
    }
  }
  return false;
}

// Initialises, holds and starts a new link over `stream`; 0 (and nothing left) on failure.
aLinkRef _open(aLinkRef id, aStreamRef stream) {
  if (aLink_Init(id, stream) != id) {
    aStream_Destroy(&stream);
    aLink_Destroy(&id);
    return 0;
  }
  sChangeUseCount(id, 1);
  if (aLink_Start(id) != aErrNone) {
    aLink_Destroy(&id);
    return 0;
  }
  return id;
}

// An existing link under this key gains a holder.
aLinkRef _reuse(aLinkKind kind, uint32_t identifier, uint32_t port) {
  const aLinkRef id = sLookupEntryByKey(kind, identifier, port);
  return id != 0 && sChangeUseCount(id, 1) > 0 ? id : 0;
}

// aLink_Init's work; runs with the lifecycle lock held and no thread running.
aLinkRef _init(const LinkPtr& link, aLinkRef id, aStreamRef stream) {
  _releaseResources(link.get());
  link->inFifo = aPacketFifo_Create();
  link->outFifo = aPacketFifo_Create();
  link->assembling = aPacket_Create();
  if (link->inFifo == 0 || link->outFifo == 0 || link->assembling == nullptr) {
    _releaseResources(link.get());
    return 0;
  }
  link->tag = kLinkTag;
  link->id = id;
  link->stream = stream;
  link->status = stream != nullptr ? LINK_STOPPED : LINK_NO_STREAM;
  link->inReady = false;
  link->outReady = false;
  link->heartbeat = 0;
  link->syncState = kSyncStateIdle;
  link->pooled = false;
  std::lock_guard<std::mutex> guard(link->userFilterLock);
  link->userFilter = nullptr;
  link->userFilterReference = nullptr;
  return id;
}

// aLink_Start's work up to the route-on packet; runs with the lifecycle lock held.
aErr _start(const LinkPtr& link) {
  if (link->running) return aErrNone;
  if (link->stream == nullptr) return aErrParam;
  aDebug_Print(aDEBUG_LINK, " aLink_Start(%d)\n", link->id);
  link->running = true;
  link->status = LINK_STARTING;
  link->heartbeat = 0;
  link->syncRequested = false;
  link->inReady = false;
  link->outReady = false;
  link->inThread = aThread_Create(sInPipeProcess, link.get());
  if (link->inThread != nullptr) link->outThread = aThread_Create(sOutPipeProcess, link.get());
  if (link->inThread == nullptr || link->outThread == nullptr) {
    _joinThreads(link.get());
    link->status = LINK_STOPPED;
    return aErrResource;
  }
  const bool up = _pollFor([&] { return link->inReady && link->outReady && link->status == LINK_RUNNING; });
  return up ? aErrNone : aErrIndexRange;
}

// aLink_Reset's work: stops the link, drops its stream and FIFOs, builds a
// new stream and starts the link over it; runs with the lifecycle lock held.
aErr _rebuild(const LinkEntry& entry) {
  const LinkPtr& link = entry.link;
  _stop(link.get());
  _destroyFifo(link->inFifo);
  _destroyFifo(link->outFifo);
  _destroyStream(link.get());
  link->status = LINK_NO_STREAM;
  aStreamRef stream = nullptr;
  aErr err = aErrParam;
  for (int attempt = 0; attempt < kRebuildAttempts; ++attempt) {
    err = _buildStream(entry, &stream);
    if (err == aErrNone || err == aErrParam) break;
    aTime_MSSleep(kRebuildPauseMs);
  }
  if (err != aErrNone) {
    aDebug_Print(aDEBUG_LINK, " ERROR - could not recreate stream: %d\n", err);
    return err;
  }
  if (_init(link, entry.id, stream) != entry.id) {
    aStream_Destroy(&stream);
    return aErrResource;
  }
  return _start(link);
}

}  // namespace

aLinkRef aLink_Init(aLinkRef id, aStreamRef stream) {
  LinkPtr link = sGetLink(id);
  if (link == nullptr) return 0;
  std::lock_guard<std::mutex> guard(link->lifecycle);
  if (link->running) return 0;
  return _init(link, id, stream);
}

aLinkRef aLink_CreateUSB(uint32_t serialNumber) {
  if (serialNumber == 0 || sIsShared(serialNumber)) return 0;
  if (aLinkRef existing = _reuse(aLINK_KIND_USB, serialNumber, 0)) return existing;
  aLinkRef id = sCreate(serialNumber, 0, aLINK_KIND_USB);
  if (id == 0) return 0;
  aStreamRef stream = nullptr;
  if (aStream_CreateUSB(serialNumber, &stream) != aErrNone) {
    aLink_Destroy(&id);
    return 0;
  }
  id = _open(id, stream);
  if (id == 0) return 0;
  // A USB module is only worth talking to once it answers in step.
  if (aLink_Sync(id) != aErrNone || aLink_ForceRoute(id, 1) != aErrNone) {
    aLink_Destroy(&id);
    return 0;
  }
  return id;
}

aLinkRef aLink_CreateTCPIP(uint32_t address, uint16_t port) {
  if (aLinkRef existing = _reuse(aLINK_KIND_TCPIP, address, port)) return existing;
  aLinkRef id = sCreate(address, port, aLINK_KIND_TCPIP);
  if (id == 0) return 0;
  aStreamRef stream = nullptr;
  if (aStream_CreateSocket(address, port, &stream) != aErrNone) {
    aLink_Destroy(&id);
    return 0;
  }
  return _open(id, stream);
}

aLinkRef aLink_CreateSerial(uint32_t identifier, const char* portPath, uint32_t baudRate) {
  uint32_t baudCode = 0;
  if (portPath == nullptr || !_baudCode(baudRate, &baudCode)) return 0;
  if (aLinkRef existing = _reuse(aLINK_KIND_SERIAL, identifier, 0)) return existing;
  aLinkRef id = sCreate(identifier, 0, aLINK_KIND_SERIAL);
  if (id == 0) return 0;
  aStreamRef stream = nullptr;
  if (aStream_CreateSerial(portPath, baudCode, 0, 0, 0, &stream) != aErrNone) {
    aLink_Destroy(&id);
    return 0;
  }
  return _open(id, stream);
}

aLinkRef aLink_CreateClient(uint32_t address, uint16_t port, aLinkRef existing) {
  if (existing != 0) return sChangeUseCount(existing, 1) > 0 ? existing : 0;
  aLinkRef id = sCreate(address, port, aLINK_KIND_CLIENT);
  if (id == 0) return 0;
  aStreamRef stream = nullptr;
  if (aStream_CreateClient(address, port, &stream) != aErrNone) {
    aLink_Destroy(&id);
    return 0;
  }
  return _open(id, stream);
}

aErr _aLink_AttachServer(aLinkRef id, aServer* server) {
  return sWithEntry(id, [&](LinkEntry& entry) { entry.server = server; }) ? aErrNone : aErrParam;
}

aErr _aLink_SetParent(aLinkRef id, aLinkRef parent) {
  return sWithEntry(id, [&](LinkEntry& entry) { entry.parentLinkID = parent; }) ? aErrNone : aErrParam;
}

aLinkRef _aLink_HoldSharedUSB(uint32_t serialNumber, aServer** server) {
  LinkTable& table = _links();
  std::lock_guard<std::mutex> guard(table.lock);
  for (auto& entry : table.entries) {
    if (entry.kind == aLINK_KIND_USB && entry.identifier == serialNumber && entry.server != nullptr &&
        entry.useCount > 0) {
      ++entry.useCount;
      *server = entry.server;
      return entry.id;
    }
  }
  return 0;
}

aErr _aLink_GetIdentifier(aLinkRef id, uint32_t* identifier) {
  if (identifier == nullptr) return aErrParam;
  return sWithEntry(id, [&](LinkEntry& entry) { *identifier = entry.identifier; }) ? aErrNone : aErrParam;
}

aLinkRef aLink_Create(aStreamRef stream) {
  if (stream == nullptr) return 0;
  const aLinkRef id = sCreate(kStreamIdentifier, 0, aLINK_KIND_STREAM);
  if (id == 0) {
    aStream_Destroy(&stream);
    return 0;
  }
  return _open(id, stream);
}

aErr aLink_Start(aLinkRef id) {
  LinkPtr link = _initialised(id);
  if (link == nullptr) return aErrParam;
  {
    std::lock_guard<std::mutex> guard(link->lifecycle);
    if (link->running) return aErrNone;
    const aErr err = _start(link);
    if (err != aErrNone) return err;
  }
  return aLink_ForceRoute(id, 1);
}

aErr aLink_Sync(aLinkRef id) {
  LinkPtr link = _initialised(id);
  if (link == nullptr) return aErrParam;
  // The input thread starts the handshake when it takes the request; it
  // alone writes the status, so no write of a caller's is lost under its.
  link->syncRequested = true;
  const bool inStep = _pollFor([&] { return !link->syncRequested && link->status == LINK_RUNNING; });
  // Whatever was queued or answered during the handshake is stale now.
  aPacketFifo_DrainPackets(link->outFifo, nullptr, nullptr);
  aTime_MSSleep(kSyncSettleMs);
  aPacketFifo_DrainPackets(link->inFifo, nullptr, nullptr);
  return inStep ? aErrNone : aErrNotReady;
}

aErr aLink_Reset(aLinkRef id) {
  LinkEntry entry{};
  if (!sLookupEntryByID(id, &entry) || entry.link == nullptr || entry.link->tag != kLinkTag) return aErrParam;
  const LinkPtr& link = entry.link;
  {
    // The whole replacement under the lifecycle lock: no other reset, start
    // or initialisation sees the stream, the FIFOs or the packet half made.
    std::lock_guard<std::mutex> guard(link->lifecycle);
    if (link->tag != kLinkTag) return aErrParam;  // destroyed meanwhile
    const aErr err = _rebuild(entry);
    if (err != aErrNone) return err;
  }
  return aLink_ForceRoute(id, 1);
}

aErr aLink_Destroy(aLinkRef* id) {
  if (id == nullptr) return aErrParam;
  const aLinkRef doomed = *id;
  *id = 0;
  if (sChangeUseCount(doomed, -1) > 0) return aErrNone;
  aServer* server = nullptr;
  aLinkRef parent = 0;
  sWithEntry(doomed, [&](LinkEntry& entry) {
    std::swap(server, entry.server);
    std::swap(parent, entry.parentLinkID);
  });
  LinkPtr link = sExtractEntry(doomed);
  if (link == nullptr) return aErrParam;
  {
    std::lock_guard<std::mutex> guard(link->userFilterLock);
    link->userFilter = nullptr;
  }
  {
    // A reset that found the link before it left the table must not rebuild
    // it: the tag it checks under this lock is gone from here on.
    std::lock_guard<std::mutex> guard(link->lifecycle);
    _stop(link.get());
    link->tag = 0;
  }
  // What the sharing extension attached goes after the threads, before the FIFOs and the stream.
  if (server != nullptr) aServer_Destroy(&server);
  if (parent != 0) aLink_Destroy(&parent);
  std::lock_guard<std::mutex> guard(link->lifecycle);
  const aErr result = _destroyFifo(link->outFifo);
  _releaseResources(link.get());
  return result;
}

aLinkStatus aLink_GetStatus(aLinkRef id) {
  LinkPtr link = _initialised(id);
  return link != nullptr ? static_cast<aLinkStatus>(link->status.load()) : LINK_NO_STREAM;
}

aErr aLink_ForceRoute(aLinkRef id, uint8_t value) {
  LinkPtr link = sGetLink(id);
  if (link == nullptr) return aErrNotFound;
  if (link->tag != kLinkTag) return aErrParam;
  return _queue(link.get(), cmdFORCEROUTE, {value});
}

aErr aLink_PutPacket(aLinkRef id, const aPacket* packet) {
  LinkPtr link = _initialised(id);
  if (link == nullptr) return aErrParam;
  const PacketPtr checked(aPacket_Copy(packet));
  if (checked == nullptr) return aErrParam;
  return _writeThrough(link.get(), checked.get()) ? aErrNone : aPacketFifo_Put(link->outFifo, checked.get());
}

aPacket* aLink_GetPacket(aLinkRef id) {
  LinkPtr link = _initialised(id);
  return link != nullptr ? aPacketFifo_Get(link->inFifo) : nullptr;
}

aPacket* aLink_AwaitPacket(aLinkRef id, unsigned long timeoutMs) {
  LinkPtr link = _initialised(id);
  return link != nullptr ? aPacketFifo_Await(link->inFifo, timeoutMs) : nullptr;
}

aPacket* aLink_GetFirst(aLinkRef id, aPacketFilter filter, const void* reference) {
  LinkPtr link = _initialised(id);
  return link != nullptr ? aPacketFifo_GetFirst(link->inFifo, filter, reference) : nullptr;
}

aPacket* aLink_AwaitFirst(aLinkRef id, aPacketFilter filter, const void* reference, unsigned long timeoutMs) {
  LinkPtr link = _initialised(id);
  if (link == nullptr) return nullptr;
  const uint64_t deadline = aTime_GetMSTicks() + timeoutMs;
  aPacket* found = nullptr;
  while (found == nullptr && link->running && link->status == LINK_RUNNING) {
    const uint64_t now = aTime_GetMSTicks();
    if (now >= deadline) break;
    found = aPacketFifo_AwaitFirst(link->inFifo, filter, reference, static_cast<unsigned long>(deadline - now));
  }
  return found;
}

size_t aLink_DrainPackets(aLinkRef id, aPacketFilter filter, const void* reference) {
  LinkPtr link = _initialised(id);
  return link != nullptr ? aPacketFifo_DrainPackets(link->inFifo, filter, reference) : 0;
}

aErr aLink_InstallUserPacketFilter(aLinkRef id, aLinkUserFilter filter, void* reference) {
  LinkPtr link = _initialised(id);
  if (link == nullptr) return aErrParam;
  std::lock_guard<std::mutex> guard(link->userFilterLock);
  link->userFilter = filter;
  link->userFilterReference = reference;
  return aErrNone;
}

aErr aLink_EnablePooledPackets(aLinkRef id, bool enable) {
  LinkPtr link = _initialised(id);
  if (link == nullptr) return aErrParam;
  link->pooled = enable;
  return aErrNone;
}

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

aErr aLink_PacketDebug_Write(aLinkRef id, uint8_t type, uint32_t length, const uint8_t* bytes) {
  LinkPtr link = _initialised(id);
  if (link == nullptr) return aErrParam;
  std::lock_guard<std::mutex> guard(link->logLock);
  if (link->log == nullptr) return aErrNotReady;
  return aPacketLog_Put(link->log, type, length, bytes);
}
