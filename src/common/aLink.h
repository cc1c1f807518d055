// The link engine: a process-wide table of links to modules, each a stream
// with an input thread that cuts the byte stream into packets (answering
// heartbeats itself) and an output thread that writes queued packets. Callers
// exchange packets through the link's two packet FIFOs.
#pragma once

#include <cstdint>

#include "common/aError.h"
#include "common/aPacket.h"
#include "common/aPacketLog.h"
#include "common/aServerAccess.h"
#include "common/aStream.h"

typedef uint32_t aLinkRef;  // link ID; 0 is never a link

enum aLinkStatus : uint32_t {
  LINK_STOPPED = 0,
  LINK_STARTING = 1,
  LINK_RUNNING = 2,
  LINK_STOPPING = 3,
  LINK_SYNCING = 4,
  LINK_NO_STREAM = 5,
  LINK_IO_ERROR = 6,
  LINK_PACKET_ERROR = 8,
};

enum aLinkKind : uint32_t {
  aLINK_KIND_STREAM = 0,  // a stream made by the caller
  aLINK_KIND_USB = 1,
  aLINK_KIND_TCPIP = 2,
  aLINK_KIND_SERIAL = 3,
  aLINK_KIND_CLIENT = 4,
};

constexpr uint8_t ADDRESS_QUERY = 0xAD;  // 0xAD, 0x00: "answer with your address"
constexpr uint8_t cmdFORCEROUTE = 0xAF;  // 0xAF, 0x01, x: route on (1, link start) or off (0, link stop)
constexpr uint8_t cmdHEARTBEAT = 0x00;

// A user packet filter answers true when it consumes the packet.
typedef bool (*aLinkUserFilter)(const aPacket* packet, void* reference);

// Creators return the link ID, or 0 when anything failed (nothing is left
// behind). Creating a link whose key already has one adds a holder to it.
// USB: keyed by serial number; starts, synchronises and routes to the module.
aLinkRef aLink_CreateUSB(uint32_t serialNumber);
// TCP/IP: keyed by address (network order) and port (host order).
aLinkRef aLink_CreateTCPIP(uint32_t address, uint16_t port);
// Serial: keyed by the caller's identifier; baud rates 2400 .. 230400.
aLinkRef aLink_CreateSerial(uint32_t identifier, const char* portPath, uint32_t baudRate);
// Client of a link server (address in network order, port in host order):
// every call with `existing` 0 makes a new link; a non-zero `existing` link
// gains a holder instead (0 when there is no such link). `curve`: the keys of
// a server that uses CURVE (aStream_CreateClient), kept for a reset.
aLinkRef aLink_CreateClient(uint32_t address, uint16_t port, aLinkRef existing,
                            const aCurveClientKeys* curve = nullptr);
// Shares a USB module through a link server on `*address` (0: 127.0.0.1;
// local-only serves 127.0.0.1 only) and returns the client link through which
// this process talks to it. *port and *address receive where the server
// listens; `access` (may be null) says who may connect (aServerAccess.h). 0
// when anything failed (nothing is left behind).
aLinkRef aLink_CreateServer(uint32_t serialNumber, uint16_t* port, uint32_t* address, bool localOnly,
                            const aServerAccess* access = nullptr);
// A link over the caller's stream, which the link takes in every case (also
// when creation fails). Every call makes a new link.
aLinkRef aLink_Create(aStreamRef stream);
// (Re)initialises a link that is not running over `stream` (taken by the link).
aLinkRef aLink_Init(aLinkRef link, aStreamRef stream);

aErr aLink_Start(aLinkRef link);
aErr aLink_Sync(aLinkRef link);
aErr aLink_Reset(aLinkRef link);
// Drops one holder; the last one tears the link down. *link becomes 0.
aErr aLink_Destroy(aLinkRef* link);
aLinkStatus aLink_GetStatus(aLinkRef link);
// How many times the link's stream has remade a lost connection on its own
// (a TCP/IP peer that closed it and took the next one): the link kept running,
// but the module at the other end went away meanwhile. A reset starts the count again.
aErr aLink_GetReconnections(aLinkRef link, uint64_t* count);
// How many incoming packets the link's queue dropped because it overflowed:
// packets nobody waited for (unsolicited ones, samples of streams nobody
// subscribed), never one a caller was awaiting. A reset starts the count again.
aErr aLink_GetDroppedPackets(aLinkRef link, uint64_t* count);
aErr aLink_ForceRoute(aLinkRef link, uint8_t value);

// aErrNotReady while the link synchronises (LINK_SYNCING): nothing of a
// caller's goes out during the handshake.
aErr aLink_PutPacket(aLinkRef link, const aPacket* packet);
aPacket* aLink_GetPacket(aLinkRef link);
aPacket* aLink_AwaitPacket(aLinkRef link, unsigned long timeoutMs);
aPacket* aLink_GetFirst(aLinkRef link, aPacketFilter filter, const void* reference);
// Waits for a matching incoming packet while the link is running; null at once
// otherwise. On a client link with no user filter the caller reads the link
// itself meanwhile (packets it does not want are queued as the input thread
// would), so that the reply reaches it without a thread switch.
aPacket* aLink_AwaitFirst(aLinkRef link, aPacketFilter filter, const void* reference, unsigned long timeoutMs);
size_t aLink_DrainPackets(aLinkRef link, aPacketFilter filter, const void* reference);

// How an exchange tells its reply among the incoming packets: `answer` takes
// the reply awaited, for at most `timeoutMs` (aReplyWaits.h); `stale` (null:
// `answer`) takes what is dropped before the request leaves, at least
// whatever `answer` takes. Both are handed `reference` and only look.
struct aLinkReplyMatch {
  aPacketFilter answer;
  const void* reference;
  unsigned long timeoutMs;
  aPacketFilter stale = nullptr;
};
// One exchange, the way to ask a module something: drops the queued packets
// the match calls stale (late answers to earlier requests that gave up
// waiting, which would otherwise be taken for this one's), puts the `count`
// packets of `request` in order and waits for the reply. Null with *result
// the put's error, or aErrTimeout when no reply came in time (at once,
// nothing sent, for a wait of 0). A reply still on its way when its request
// gave up is not queued yet: a caller that retries after a time-out first
// lets the module answer something else, which it does in order.
aPacket* aLink_Exchange(aLinkRef link, const aPacket* const* request, size_t count, const aLinkReplyMatch& match,
                        aErr* result);
// The same for a request of one packet [data] to `address`.
aPacket* aLink_Exchange(aLinkRef link, uint8_t address, uint8_t length, const uint8_t* data,
                        const aLinkReplyMatch& match, aErr* result);
// Asks the module at the other end for its module address (0xAD, 0x00):
// aErrTimeout without an answer, aErrIO for an answer that names none.
aErr aLink_GetModuleAddress(aLinkRef link, uint8_t* address);

// User packet filters see every incoming packet first, in the order they were
// added, until one consumes it. They run on the input thread and must not add
// or remove a filter themselves. They outlive a reset of the link.
// Makes `filter` the link's only one (with null: removes every filter).
aErr aLink_InstallUserPacketFilter(aLinkRef link, aLinkUserFilter filter, void* reference);
// For holders that share a link: adds one filter beside the others (once per
// filter and reference), and removes just that one (aErrNotFound when it is not there).
aErr aLink_AddUserPacketFilter(aLinkRef link, aLinkUserFilter filter, void* reference);
aErr aLink_RemoveUserPacketFilter(aLinkRef link, aLinkUserFilter filter, void* reference);
// Pooled output collects queued packets into one write of at most 4096 bytes.
aErr aLink_EnablePooledPackets(aLinkRef link, bool enable);

// For the sharing extension: the server that serves a link, and a link that is
// destroyed together with another (a shared module's USB link beneath the
// client link of its own process). Both are released when the link is torn
// down, after its threads and before its FIFOs and stream.
struct aServer;
aErr _aLink_AttachServer(aLinkRef link, aServer* server);
aErr _aLink_SetParent(aLinkRef link, aLinkRef parent);
// The USB link of a module that a server of this process shares, with one more
// holder, and its server; 0 when the module is not shared.
aLinkRef _aLink_HoldSharedUSB(uint32_t serialNumber, aServer** server);
// The module queries that give a link server its module's details, run over
// `link`: the module address (aLink_GetModuleAddress), then the model (system
// entity). Both values go to the server (0 when a query failed); after a
// failure the server forgets whoever still waits for a reply.
aErr _aLink_GetModel(aLinkRef link, uint8_t address, uint8_t* model);
aErr _aLink_ConfigureServerDetails(aLinkRef link, aServer* server);
// The serial number (or other identifier) a link was created for.
aErr _aLink_GetIdentifier(aLinkRef link, uint32_t* identifier);

// The packet debug log: records of aPacketLog types with the framed packet bytes.
aErr aLink_PacketDebug_SetLogSize(aLinkRef link, int32_t size);
aErr aLink_PacketDebug_Enable(aLinkRef link);
aErr aLink_PacketDebug_Disable(aLinkRef link);
aErr aLink_PacketDebug_Read(aLinkRef link, uint8_t* type, uint32_t* length, uint8_t* buffer);
aErr aLink_PacketDebug_Write(aLinkRef link, uint8_t type, uint32_t length, const uint8_t* bytes);
