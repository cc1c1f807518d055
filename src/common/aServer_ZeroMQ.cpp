// The link server's life cycle: creation, start, stop, its settings, and the
// stream filter that the shared USB link's input thread runs.
#include "common/aServer_ZeroMQ.h"

#include <arpa/inet.h>

#include <cstring>
#include <new>

#include "common/aDebug.h"
#include "common/aServerFrames.h"
#include "common/aServerRecord.h"
#include "common/aTime.h"
#include "common/aUEI.h"

namespace {

constexpr uint16_t kServerTag = 0x5E4E;
// A client frame is one packet (at most aPACKET_MAXWIRE bytes), but ZeroMQ
// holds its own handshake commands (READY with the socket's metadata, CURVE's
// INITIATE) to the same limit, so it leaves them room; a frame between the two
// reaches the broker and is refused there.
constexpr int64_t kFrontendMaxMessage = 1024;
constexpr int kHeartbeatIntervalMs = 1000;
constexpr int kHeartbeatTimeoutMs = 5000;

bool _isValid(const aServer* server) { return server != nullptr && server->tag == kServerTag; }

// Every packet of the module is handled here, on the USB link's input thread,
// the moment it arrives: an answer goes to the client that asked; stream
// samples are batched for the broker, and a batch leaves at each module
// heartbeat or at once when it grows large. The heartbeat itself is left to
// the engine, which answers it.
bool _streamingPacketFilter(const aPacket* packet, void* reference) {
  auto* server = static_cast<aServer*>(reference);
  const bool sample = aUEI_isStreamPacket(packet);
  const bool heartbeat = packet->length == 2 && packet->data[0] == cmdHEARTBEAT;
  ServerStreamBatch& batch = server->batch;
  if (sample && size_t{batch.fill} + aPACKET_MAXWIRE <= kStreamBatchSize)
    batch.fill = static_cast<uint16_t>(batch.fill + aServerFrame_FromPacket(packet, batch.bytes + batch.fill));
  if ((heartbeat || batch.fill > kStreamBatchFlush) && batch.fill > 0) {
    if (!aZeroMQ_SendFrame(server->streamPair.connected, batch.bytes, batch.fill, 1))
      aDebug_Print(aDEBUG_SERVER, "stream batch not delivered\n");
    batch.fill = 0;
  }
  if (sample || heartbeat) return sample;
  if (server->front.answer(*packet, aTime_GetMSTicks()) == ServerExchange::Outcome::Late) {
    ++server->lateReplies;
    _printWFPacket(packet);
    aDebug_Print(aDEBUG_SERVER, "late reply dropped\n");
  }
  return true;
}

// The public endpoint, then, behind a gate, the server's own process's.
bool _findPortAndBindSocket(aServer* server) {
  char text[INET_ADDRSTRLEN] = "127.0.0.1";
  if (!server->localOnly) aDiscovery_ConvertIPv4Interface(server->interfaceAddress, text, sizeof text);
  const int port = zsock_bind(server->frontend, "tcp://%s:*", text);
  aDebug_Print(aDEBUG_SERVER, "_findPortAndBindSocket: %d - %s\n", port, text);
  if (port <= 0) return false;
  server->port = static_cast<uint16_t>(port);
  return server->gate == nullptr || server->gate->bindOwnEndpoint(server->frontend, text) == aErrNone;
}

// A server that serves the network, or was given rules, admits connections
// through the gate only; a local-only one without rules listens on loopback
// alone and needs none.
bool _openGate(aServer* server) {
  if (server->localOnly && server->allow.empty() && server->curveDirectory.empty()) return true;
  server->gate = std::make_unique<ServerGate>();
  server->startError = server->gate->open(server->allow, server->curveDirectory, server->interfaceAddress,
                                          server->localOnly, server->frontend);
  return server->startError == aErrNone;
}

bool _initServer(aServer* server) {
  aDebug_Print(aDEBUG_SERVER, "_initServer:\n");
  aZeroMQ_Init();
  server->frontend = zsock_new(ZMQ_ROUTER);
  if (server->frontend == nullptr) return false;
  // A peer that sends a message far beyond a packet is cut off by ZeroMQ
  // before the message is read into memory.
  zsock_set_maxmsgsize(server->frontend, kFrontendMaxMessage);
  // Sends to a client that is gone fail instead of vanishing, so the broker
  // learns who left; heartbeats end a connection whose peer went silent.
  zsock_set_router_mandatory(server->frontend, 1);
  zsock_set_heartbeat_ivl(server->frontend, kHeartbeatIntervalMs);
  zsock_set_heartbeat_timeout(server->frontend, kHeartbeatTimeoutMs);
  _configureInterface(server);
  if (!_openGate(server)) return false;
  if (!_findPortAndBindSocket(server)) return false;
  if (!server->responderIsBeacon && !_startMulticastResponder(server)) return false;
  if (!server->front.open(server->frontend) || aZeroMQPair_Create(&server->streamPair) != aErrNone) return false;
  // Returns once the broker's poller is ready.
  server->broker = zactor_new(_serverWorker_broker, server);
  if (server->broker == nullptr) return false;
  if (aLink_InstallUserPacketFilter(server->usbLink, _streamingPacketFilter, server) != aErrNone) return false;
  // Whatever the module sent before the server took over belongs to nobody.
  aLink_DrainPackets(server->usbLink, nullptr, nullptr);
  return true;
}

void _deinitServer(aServer* server) {
  aDebug_Print(aDEBUG_SERVER, "PIPE! - Task\n");
  // No batch is sent once the filter is gone: the engine removes it under its lock.
  aLink_InstallUserPacketFilter(server->usbLink, nullptr, nullptr);
  zactor_destroy(&server->broker);  // each is signalled and awaited
  zactor_destroy(&server->responder);
  aZeroMQPair_Destroy(&server->streamPair);
  zsock_destroy(&server->frontend);
  // Only once the frontend is closed: no connection is let in unasked.
  server->gate.reset();
  aDebug_Print(aDEBUG_SERVER, "server task exit\n");
}

}  // namespace

aServer* aServer_Create(aLinkRef usbLink, uint32_t interfaceAddress, bool localOnly) {
  uint32_t serialNumber = 0;
  if (_aLink_GetIdentifier(usbLink, &serialNumber) != aErrNone) {
    aDebug_Print(aDEBUG_SERVER, "Could not find device Item\n");
    return nullptr;
  }
  auto* server = new (std::nothrow) aServer;
  if (server == nullptr) return nullptr;
  server->tag = kServerTag;
  server->usbLink = usbLink;
  server->serialNumber = serialNumber;
  server->localOnly = localOnly;
  server->interfaceAddress = interfaceAddress != 0 ? interfaceAddress : htonl(INADDR_LOOPBACK);
  return server;
}

aErr aServer_SetAccess(aServer* server, const aServerAccess* access) {
  if (!_isValid(server) || access == nullptr || server->frontend != nullptr) return aErrParam;
  server->allow = access->allow != nullptr ? access->allow : "";
  server->curveDirectory = access->curveDirectory != nullptr ? access->curveDirectory : "";
  return aErrNone;
}

aErr aServer_Start(aServer* server) {
  if (!_isValid(server)) return aErrParam;
  if (!_initServer(server)) {
    aDebug_Print(aDEBUG_SERVER, "Could not find open port\n");
    return server->startError != aErrNone ? server->startError : aErrResource;
  }
  return aErrNone;
}

aErr aServer_Destroy(aServer** server) {
  if (server == nullptr || !_isValid(*server)) return aErrParam;
  aServer* self = *server;
  *server = nullptr;
  _deinitServer(self);
  self->tag = 0;
  delete self;
  return aErrNone;
}

aErr aServer_GetPort(const aServer* server, uint16_t* port) {
  if (!_isValid(server) || port == nullptr) return aErrParam;
  *port = server->port;
  return aErrNone;
}

aErr aServer_GetInterface(const aServer* server, uint32_t* address) {
  if (!_isValid(server) || address == nullptr) return aErrParam;
  *address = server->interfaceAddress;
  return aErrNone;
}

aErr aServer_GetOwnClientEndpoint(const aServer* server, uint32_t* address, uint16_t* port, aCurveClientKeys* keys,
                                  bool* curve) {
  if (!_isValid(server) || address == nullptr || port == nullptr || keys == nullptr || curve == nullptr)
    return aErrParam;
  *curve = server->gate != nullptr;
  *address = server->interfaceAddress;
  *port = *curve ? server->gate->ownPort() : server->port;
  if (*curve) *keys = server->gate->ownKeys();
  return aErrNone;
}

aErr aServer_SetModuleAddress(aServer* server, uint8_t address) {
  if (!_isValid(server)) return aErrParam;
  server->moduleAddress = address;
  return aErrNone;
}

aErr aServer_SetModel(aServer* server, uint8_t model) {
  if (!_isValid(server)) return aErrParam;
  server->model = model;
  return aErrNone;
}

aErr aServer_FlushFIFO(aServer* server) {
  if (!_isValid(server) || server->broker == nullptr) return aErrParam;
  aDebug_Print(aDEBUG_SERVER, "aServer_FlushFIFO\n");
  return zsock_signal(server->broker, 5) == 0 ? aErrNone : aErrIO;
}

aErr aServer_GetStatistics(const aServer* server, aServerStatistics* statistics) {
  if (!_isValid(server) || statistics == nullptr) return aErrParam;
  statistics->refusedFrames = server->refusedFrames;
  statistics->droppedRuns = server->pools.droppedRuns();
  statistics->lateReplies = server->lateReplies;
  statistics->refusedConnections = server->gate != nullptr ? server->gate->refused() : 0;
  return aErrNone;
}

linkSpec _networkSpecifier(const aServer* server) {
  linkSpec spec{};
  spec.type = ASHARE;
  spec.serialNumber = server->serialNumber;
  spec.model = server->model;
  spec.ipAddress = server->beaconHost;
  spec.ipPort = server->port;
  return spec;
}
