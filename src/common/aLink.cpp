// The link engine's life cycle (initialise, start, handshake, reset, stop,
// destroy), the factories for each kind of link, and the packet calls.
#include "common/aLink.h"

#include <functional>
#include <optional>

#include "common/aDebug.h"
#include "common/aLinkCore.h"
#include "common/aServer_ZeroMQ.h"
#include "common/aTime.h"

using namespace aLinkCore;

namespace {

constexpr uint32_t kStreamIdentifier = 0xFFFFFFFF;
constexpr int kPollPeriodMs = 10;
constexpr int kPollCount = 200;  // start and sync give up after 2 s
constexpr unsigned long kSyncSettleMs = 100;
constexpr int kRebuildAttempts = 20;
constexpr unsigned long kRebuildPauseMs = 100;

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
  _reclaimReader(link);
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
    // also wakes an output thread waiting for work. That thread may have seen
    // the flag first and ended, so what is still queued (the route-off packet
    // last) is written here once it has.
    link->running = false;
    result = _queue(link, cmdFORCEROUTE, {0x00});
    const aErr joined = _joinThreads(link);
    if (joined != aErrNone) result = joined;
    _writeRemaining(link);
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
    case aLINK_KIND_CLIENT:
      return aStream_CreateClient(entry.identifier, static_cast<uint16_t>(entry.port), stream,
                                  entry.curve ? &*entry.curve : nullptr);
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
  link->writeError = aErrNone;  // a new stream owes nothing for the old one's failures
  return id;
}

// aLink_Start's work, the route-on packet last; runs with the lifecycle lock
// held, so that no reset replaces the output FIFO before that packet is queued.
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
  if (!up) return aErrIndexRange;
  return _queue(link.get(), cmdFORCEROUTE, {0x01});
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
  {
    std::lock_guard<std::mutex> filters(link->userFilterLock);
    link->userFilters.clear();
  }
  return _init(link, id, stream);
}

aLinkRef aLink_CreateUSB(uint32_t serialNumber) {
  if (serialNumber == 0 || sIsShared(serialNumber)) return 0;
  if (aLinkRef existing = sHoldEntryByKey(aLINK_KIND_USB, serialNumber, 0)) return existing;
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
  if (aLinkRef existing = sHoldEntryByKey(aLINK_KIND_TCPIP, address, port)) return existing;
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
  if (aLinkRef existing = sHoldEntryByKey(aLINK_KIND_SERIAL, identifier, 0)) return existing;
  aLinkRef id = sCreate(identifier, 0, aLINK_KIND_SERIAL);
  if (id == 0) return 0;
  aStreamRef stream = nullptr;
  if (aStream_CreateSerial(portPath, baudCode, 0, 0, 0, &stream) != aErrNone) {
    aLink_Destroy(&id);
    return 0;
  }
  return _open(id, stream);
}

aLinkRef aLink_CreateClient(uint32_t address, uint16_t port, aLinkRef existing, const aCurveClientKeys* curve) {
  if (existing != 0) return sChangeUseCount(existing, 1) > 0 ? existing : 0;
  aLinkRef id = sCreate(address, port, aLINK_KIND_CLIENT);
  if (id == 0) return 0;
  if (curve != nullptr) sWithEntry(id, [curve](LinkEntry& entry) { entry.curve = *curve; });
  aStreamRef stream = nullptr;
  if (aStream_CreateClient(address, port, &stream, curve) != aErrNone) {
    aLink_Destroy(&id);
    return 0;
  }
  return _open(id, stream);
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
  std::lock_guard<std::mutex> guard(link->lifecycle);
  if (link->running) return aErrNone;
  return _start(link);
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
  // The whole replacement under the lifecycle lock: no other reset, start
  // or initialisation sees the stream, the FIFOs or the packet half made.
  std::lock_guard<std::mutex> guard(link->lifecycle);
  if (link->tag != kLinkTag) return aErrParam;  // destroyed meanwhile
  return _rebuild(entry);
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
    link->userFilters.clear();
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

aErr aLink_GetReconnections(aLinkRef id, uint64_t* count) {
  if (count == nullptr) return aErrParam;
  *count = 0;
  LinkPtr link = _initialised(id);
  if (link == nullptr) return aErrParam;
  // The stream is replaced under the lifecycle lock and destroyed under the write lock.
  std::lock_guard<std::mutex> lifecycle(link->lifecycle);
  std::lock_guard<std::mutex> guard(link->writeLock);
  if (link->stream != nullptr) *count = aStream_Reconnections(link->stream);
  return aErrNone;
}

aErr aLink_GetDroppedPackets(aLinkRef id, uint64_t* count) {
  if (count == nullptr) return aErrParam;
  *count = 0;
  LinkPtr link = _initialised(id);
  if (link == nullptr) return aErrParam;
  *count = aPacketFifo_GetDropped(link->inFifo);
  return aErrNone;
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
  const aErr earlier = _takeWriteError(link.get());
  if (earlier != aErrNone) return earlier;  // a packet put before this one was lost
  // The module's answer would come between its answers to the handshake's
  // queries and start the handshake again; traffic that goes on meanwhile
  // would keep it from ever ending.
  if (link->status == LINK_SYNCING) return aErrNotReady;
  if (const std::optional<aErr> written = _writeThrough(link.get(), checked.get())) return *written;
  return aPacketFifo_Put(link->outFifo, checked.get());
}

aPacket* aLink_GetPacket(aLinkRef id) {
  LinkPtr link = _initialised(id);
  return link != nullptr ? aPacketFifo_Get(link->inFifo) : nullptr;
}

aPacket* aLink_AwaitPacket(aLinkRef id, unsigned long timeoutMs) {
  LinkPtr link = _initialised(id);
  if (link == nullptr) return nullptr;
  ++link->awaitingCallers;
  _nudgeReader(link.get());
  aPacket* packet = aPacketFifo_Await(link->inFifo, timeoutMs);
  --link->awaitingCallers;
  return packet;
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
  ++link->awaitingCallers;
  while (found == nullptr && link->running && link->status == LINK_RUNNING) {
    const uint64_t now = aTime_GetMSTicks();
    if (now >= deadline) break;
    if (_readInPlace(link.get(), filter, reference, deadline, &found)) continue;
    _nudgeReader(link.get());
    found = aPacketFifo_AwaitFirst(link->inFifo, filter, reference, static_cast<unsigned long>(deadline - now));
  }
  --link->awaitingCallers;
  return found;
}

size_t aLink_DrainPackets(aLinkRef id, aPacketFilter filter, const void* reference) {
  LinkPtr link = _initialised(id);
  return link != nullptr ? aPacketFifo_DrainPackets(link->inFifo, filter, reference) : 0;
}

aErr aLink_InstallUserPacketFilter(aLinkRef id, aLinkUserFilter filter, void* reference) {
  LinkPtr link = _initialised(id);
  if (link == nullptr) return aErrParam;
  {
    std::lock_guard<std::mutex> guard(link->userFilterLock);
    link->userFilters.clear();
    if (filter != nullptr) link->userFilters.push_back({filter, reference});
    link->userFilterCount = link->userFilters.size();
  }
  _reclaimReader(link.get());  // from now on the filter runs on the input thread
  return aErrNone;
}

aErr aLink_AddUserPacketFilter(aLinkRef id, aLinkUserFilter filter, void* reference) {
  if (filter == nullptr) return aErrParam;
  LinkPtr link = _initialised(id);
  if (link == nullptr) return aErrParam;
  {
    std::lock_guard<std::mutex> guard(link->userFilterLock);
    for (const aLinkHandle::UserFilter& user : link->userFilters) {
      if (user.filter == filter && user.reference == reference) return aErrNone;
    }
    link->userFilters.push_back({filter, reference});
    link->userFilterCount = link->userFilters.size();
  }
  _reclaimReader(link.get());  // from now on the filter runs on the input thread
  return aErrNone;
}

aErr aLink_RemoveUserPacketFilter(aLinkRef id, aLinkUserFilter filter, void* reference) {
  LinkPtr link = _initialised(id);
  if (link == nullptr) return aErrParam;
  std::lock_guard<std::mutex> guard(link->userFilterLock);
  const size_t removed = std::erase_if(link->userFilters, [&](const aLinkHandle::UserFilter& user) {
    return user.filter == filter && user.reference == reference;
  });
  link->userFilterCount = link->userFilters.size();
  return removed != 0 ? aErrNone : aErrNotFound;
}

aErr aLink_EnablePooledPackets(aLinkRef id, bool enable) {
  LinkPtr link = _initialised(id);
  if (link == nullptr) return aErrParam;
  link->pooled = enable;
  return aErrNone;
}
