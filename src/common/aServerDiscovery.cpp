// How clients find a link server: on a network interface the server answers
// aShare discovery beacons; serving this host only, it answers the local
// multicast request on the first free discovery port.
#include <arpa/inet.h>

#include <cstring>

#include "common/aDebug.h"
#include "common/aMulticast.h"
#include "common/aServerRecord.h"
#include "common/aTime.h"
#include "common/zBeaconInterface.h"

namespace {

// At most this many addresses are asked for.
constexpr size_t kMaxInterfaces = 50;
constexpr int kBeaconPort = 8585;
constexpr char kBeaconText[] = "Wrenfield2-Discovery";
// The terminating null is left out: requests are compared on this many bytes, and a request may
// carry more after them.
constexpr size_t kBeaconTextLength = sizeof kBeaconText - 1;
constexpr int kBeaconReceiveMs = 100;
constexpr int kPublishIntervalMs = 100;
// Publishing starts every 100 ms and is silenced once more than 2000 ms have passed since it
// began.
constexpr uint64_t kPublishPeriodMs = 2000;

constexpr uint32_t kShareGroup = 0x070000E0;  // 224.0.0.7
constexpr uint16_t kShareRequestPort = 9850;
constexpr uint16_t kShareReplyPort = 9950;
// Offsets 0 to 49 pair the request port 9850 + offset with the reply port 9950 + offset; offset 3
// gives 9853 and 9953.
constexpr int kSharePortCount = 50;
constexpr uint32_t kShareMagic = 0xABCDDCBA;

// Compared in network byte order, as the interface addresses are held.
bool _isLoopback(uint32_t address) { return address == htonl(INADDR_LOOPBACK); }

// The beacon answers on the server's interface and tells the host address it uses there.
bool _configureBeacon(aServer* server) {
  // The beacon answers the configuration with the host address it uses, read next as a string.
  zsock_send(server->responder, "si", "CONFIGURE", kBeaconPort);
  char* host = zstr_recv(server->responder);
  aDebug_Print(aDEBUG_SERVER, "Beacon hostname(Server): %s - Port: %d\n", host != nullptr ? host : "", kBeaconPort);
  in_addr parsed{};
  // A missing or non-IPv4 answer leaves the beacon unused.
  const bool known = host != nullptr && inet_pton(AF_INET, host, &parsed) == 1;
  zstr_free(&host);
  if (!known) return false;
  server->beaconHost = parsed.s_addr;
  // The filter lets only beacons that begin with the discovery text reach the broker.
  zsock_send(server->responder, "sb", "SUBSCRIBE", kBeaconText, kBeaconTextLength);
  // Later reads of the beacon's frames in the broker give up after 100 ms instead of waiting.
  zsock_set_rcvtimeo(server->responder, kBeaconReceiveMs);
  return true;
}

bool _createBeacon(aServer* server) {
  char text[INET_ADDRSTRLEN] = {};
  aDiscovery_ConvertIPv4Interface(server->interfaceAddress, text, sizeof text);
  aDebug_Print(aDEBUG_SERVER, "Setting interface for user: (s)%s - (i)%d\n", text, server->interfaceAddress);
  // The beacon actor reads the process-wide interface setting as it starts.
  if (!zBeaconInterface_setAndLock(text)) return false;
  server->responder = zactor_new(zbeacon, nullptr);
  const bool configured = server->responder != nullptr && _configureBeacon(server);
  // The lock is held from setting the interface until the actor is configured, and released on
  // every path after it was taken.
  zBeaconInterface_unlock();
  // responderIsBeacon stays false, so the broker watches nothing for beacons.
  if (!configured) zactor_destroy(&server->responder);
  server->responderIsBeacon = configured;
  return configured;
}

// Opens the request receiver and the reply sender on the first free offset.
bool _openDiscoveryPorts(aMulticastRef* receiver, aMulticastRef* sender) {
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  // The whole offset scan is tried up to 50 times: at most 2500 attempts.
  for (int round = 0; round < kSharePortCount; ++round) {
    for (int offset = 0; offset < kSharePortCount; ++offset) {
      *receiver = aMulticast_Create(loopback, kShareGroup, static_cast<uint16_t>(kShareRequestPort + offset), false);
      if (*receiver == nullptr) continue;
      *sender = aMulticast_Create(loopback, kShareGroup, static_cast<uint16_t>(kShareReplyPort + offset), true);
      if (*sender != nullptr) {
        aDebug_Print(aDEBUG_SERVER, "Discovery port offset: %d\n", offset);
        return true;
      }
      // The receiver is closed before the next offset, so a failed offset leaves no port open.
      aMulticast_Destroy(receiver);
    }
  }
  return false;
}

}  // namespace

void _configureInterface(aServer* server) {
  uint32_t interfaces[kMaxInterfaces];
  const size_t count = aDiscovery_GetIPv4Interfaces(interfaces, kMaxInterfaces);
  aDebug_Print(aDEBUG_SERVER, "_configureInterface found count: %d\n", static_cast<int>(count));
  // A server for the network on loopback moves to the first non-loopback, nonzero interface; with
  // none it stays on loopback and becomes local-only below.
  if (!server->localOnly && _isLoopback(server->interfaceAddress)) {
    // Beacons need a broadcast interface, which loopback is not: the first other one serves.
    for (size_t i = 0; i < count; ++i) {
      if (!_isLoopback(interfaces[i]) && interfaces[i] != 0) {
        server->interfaceAddress = interfaces[i];
        break;
      }
    }
  }
  if (!server->localOnly && !_isLoopback(server->interfaceAddress) && _createBeacon(server)) return;
  // Without a beacon the server serves this host only, on loopback.
  server->localOnly = true;
  server->interfaceAddress = htonl(INADDR_LOOPBACK);
  server->beaconHost = server->interfaceAddress;
}

bool _startMulticastResponder(aServer* server) {
  server->responder = zactor_new(_serverWorker_multicastDiscovery, server);
  return server->responder != nullptr;
}

void _serverWorker_broker_beacon(aServer* server, uint64_t* publishingSince) {
  char* sender = zstr_recv(server->responder);
  // A beacon message is the sender's address then the content; the content is read only when the
  // address came.
  zframe_t* content = sender != nullptr ? zframe_recv(server->responder) : nullptr;
  const bool request = content != nullptr && zframe_size(content) >= kBeaconTextLength &&
                       memcmp(zframe_data(content), kBeaconText, kBeaconTextLength) == 0;
  zstr_free(&sender);
  zframe_destroy(&content);
  // While publishing, further requests change nothing: one PUBLISH covers them until it is
  // silenced.
  if (!request || *publishingSince != 0) return;
  if (server->model == 0) {
    aDebug_Print(aDEBUG_SERVER, "Discovery not allowed (beacon), model not set.\n");
    return;
  }
  uint8_t wire[aLINKSPEC_WIRE_SIZE];
  const linkSpec spec = _networkSpecifier(server);
  aLinkSpec_ToWire(&spec, wire);
  // publishingSince marks the start, so _silenceBeacon stops the beacon after the period.
  zsock_send(server->responder, "sbi", "PUBLISH", wire, sizeof wire, kPublishIntervalMs);
  *publishingSince = aTime_GetMSTicks();
}

void _silenceBeacon(aServer* server, uint64_t* publishingSince) {
  // Published at 10000 ms: at 12000 it goes on (2000 is not more than the period), at 12001 it is
  // silenced.
  if (*publishingSince == 0 || aTime_GetMSTicks() - *publishingSince <= kPublishPeriodMs) return;
  zstr_sendx(server->responder, "SILENCE", nullptr);
  *publishingSince = 0;
  aDebug_Print(aDEBUG_SERVER, "Beacon silenced\n");
}

void _serverWorker_multicastDiscovery(zsock_t* pipe, void* argument) {
  auto* server = static_cast<aServer*>(argument);
  aDebug_Print(aDEBUG_SERVER, "multicast task start\n");
  aMulticastRef receiver = nullptr;
  aMulticastRef sender = nullptr;
  const bool open = _openDiscoveryPorts(&receiver, &sender);
  zpoller_t* poller = zpoller_new(pipe, nullptr);
  // The poller is not ended by CZMQ's interrupt flag, so only the pipe or termination end the
  // loop.
  if (poller != nullptr) zpoller_set_nonstop(poller, true);
  // Signalled even when the ports failed, so that zactor_new returns; the task then ends at once.
  zsock_signal(pipe, 0);
  while (open && poller != nullptr) {
    uint8_t request[4] = {};
    // Waits up to a second for a request, then looks at the pipe.
    if (aMulticast_Receive(receiver, request, sizeof request) == static_cast<int>(sizeof request)) {
      uint8_t magic[4];
      // The constant's bytes as stored in memory.
      memcpy(magic, &kShareMagic, sizeof magic);  // in the host's byte order, as clients send it
      if (memcmp(request, magic, sizeof magic) != 0) {
        aDebug_Print(aDEBUG_SERVER, "We something else on multicast\n");
      } else if (server->model == 0) {
        aDebug_Print(aDEBUG_SERVER, "Discovery not allowed (Multicast), model not set.\n");
      } else {
        aDebug_Print(aDEBUG_SERVER, "We got the multicast magic value\n");
        uint8_t wire[aLINKSPEC_WIRE_SIZE];
        const linkSpec spec = _networkSpecifier(server);
        aLinkSpec_ToWire(&spec, wire);
        aDebug_Print(aDEBUG_SERVER, "Sent: %d to the reply port\n", aMulticast_Send(sender, wire, sizeof wire));
      }
    }
    // After each receive, a poll of 0 ms checks the pipe: any message from the owner ends the
    // task.
    if (zpoller_wait(poller, 0) == pipe || zpoller_terminated(poller)) break;
  }
  zpoller_destroy(&poller);
  aMulticast_Destroy(&sender);
  aMulticast_Destroy(&receiver);
  aDebug_Print(aDEBUG_SERVER, "multicast task exit\n");
}
