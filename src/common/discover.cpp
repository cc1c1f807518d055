/*
 * Builds, copies and serialises link specifiers, sends an enumeration request to the USB, legacy
 * TCP/IP or aShare search by link type, and looks up single modules. aShare modules are found in
 * one of two ways: by probing loopback multicast port pairs when the search is local, or by
 * zbeacon broadcasts on a chosen interface. A DiscoveryRun shared by both searches skips serial
 * numbers already offered, passes each new specifier to the callback, counts what the callback
 * counted, and ends the search once the callback returns false. The find functions run an
 * enumeration whose callback copies the first match and stops; the caller owns that copy and frees
 * it with aLinkSpec_Destroy.
 */
#include "common/discover.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <cstring>
#include <new>

#include "common/aByteOrder.h"
#include "common/aDebug.h"
#include "common/aError.h"
#include "common/aMulticast.h"
#include "common/discovery_run.h"
#include "common/zBeaconInterface.h"

namespace {

constexpr uint32_t kLoopback = 0x0100007F;  // 127.0.0.1 as stored in a socket address
constexpr uint32_t kShareGroup = 0x070000E0;  // 224.0.0.7
constexpr uint16_t kShareRequestPort = 9850;
constexpr uint16_t kShareReplyPort = 9950;
// Request port n pairs with reply port n: for n = 3 the request goes to 9853 and the reply is
// awaited on 9953, for n from 0 to 49.
constexpr int kSharePortCount = 50;
constexpr uint32_t kShareMagic = 0xABCDDCBA;
constexpr int kBeaconPort = 8585;
constexpr int kBeaconRounds = 22;
constexpr int kBeaconIntervalMs = 100;
constexpr char kBeaconText[] = "Wrenfield2-Discovery";

void localMulticastDiscovery(DiscoveryRun& run, bool localOnly) {
  // The loop also ends early once the callback has asked to stop.
  for (int n = 0; n < kSharePortCount && !run.stopped(); ++n) {
    // A free request port means no server listens there.
    aMulticastRef probe = aMulticast_Create(kLoopback, kShareGroup, static_cast<uint16_t>(kShareRequestPort + n), false);
    if (probe != nullptr) {
      aMulticast_Destroy(&probe);
      continue;
    }
    // The receiver is created before the request is sent, so it is already listening when a reply
    // comes.
    aMulticastRef receiver = aMulticast_Create(kLoopback, kShareGroup, static_cast<uint16_t>(kShareReplyPort + n), false);
    aMulticastRef sender = aMulticast_Create(kLoopback, kShareGroup, static_cast<uint16_t>(kShareRequestPort + n), true);
    if (receiver != nullptr && sender != nullptr) {
      uint8_t magic[4];
      // The four magic bytes go out little-endian, whatever the host's byte order.
      aByteOrder_PutLE32(magic, kShareMagic);
      aMulticast_Send(sender, magic, sizeof magic);
      uint8_t reply[aLINKSPEC_WIRE_SIZE + 1];
      const int got = aMulticast_Receive(receiver, reply, sizeof reply);
      // Only a reply of exactly one wire record is decoded; any other length is passed over.
      if (got == static_cast<int>(aLINKSPEC_WIRE_SIZE)) {
        linkSpec spec{};
        aLinkSpec_FromWire(reply, &spec);
        // The caller passes localOnly as true, so only specifiers carrying the loopback address
        // are offered.
        if (!run.seen(spec.serialNumber) && (!localOnly || spec.ipAddress == kLoopback)) {
          aDebug_Print(aDEBUG_DISCOVERY, "Got NEW linkSpec(multicast: SN: 0x%08X - Port: %d - Address: %d - Type: %d\n",
                       spec.serialNumber, spec.ipPort, spec.moduleAddress, spec.type);
          run.offer(spec);
        } else {
          aDebug_Print(aDEBUG_DISCOVERY, "We are in local mode, ignoring(2)\n");
        }
      }
    }
    aMulticast_Destroy(&sender);
    aMulticast_Destroy(&receiver);
  }
}

void beaconDiscovery(DiscoveryRun& run, bool localOnly) {
  // When the actor cannot be made, nothing is offered and the run's count stays 0.
  zactor_t* beacon = zactor_new(zbeacon, nullptr);
  if (beacon == nullptr) return;
  zsock_send(beacon, "si", "CONFIGURE", kBeaconPort);
  // The actor answers CONFIGURE with the host's address as text; an empty answer means no usable
  // interface, and then nothing is published.
  char* host = zstr_recv(beacon);
  const std::string hostname = host != nullptr ? host : "";
  zstr_free(&host);
  aDebug_Print(aDEBUG_DISCOVERY, "Beacon hostname(_findLinkSpecs_beacon): %s - Port: %d\n", hostname.c_str(),
               kBeaconPort);
  if (!hostname.empty()) {
    in_addr hostAddress{};
    // The address is stored in network byte order, like spec.ipAddress, so the two can be compared
    // directly below.
    inet_pton(AF_INET, hostname.c_str(), &hostAddress);
    // The text's size minus one leaves the terminating null off the published payload.
    zsock_send(beacon, "sbi", "PUBLISH", kBeaconText, sizeof kBeaconText - 1, kBeaconIntervalMs);
    // An empty filter subscribes to every beacon on the port.
    zsock_send(beacon, "sb", "SUBSCRIBE", "", static_cast<size_t>(0));
    // Each of the 22 rounds waits at most 100 ms, so a silent network is listened to for about 2.2
    // s.
    zsock_set_rcvtimeo(beacon, kBeaconIntervalMs);
    for (int round = 0; round < kBeaconRounds && !run.stopped(); ++round) {
      // Each beacon arrives as two frames, the sender's address and then the payload.
      char* sender = zstr_recv(beacon);
      if (sender == nullptr) continue;  // time-out
      zstr_free(&sender);
      zframe_t* content = zframe_recv(beacon);
      // The 20-byte published text never matches the 128-byte record size, so this process's own
      // beacon is never decoded as a module.
      if (content != nullptr && zframe_size(content) == aLINKSPEC_WIRE_SIZE) {
        linkSpec spec{};
        aLinkSpec_FromWire(zframe_data(content), &spec);
        const bool local = spec.ipAddress == kLoopback || spec.ipAddress == hostAddress.s_addr;
        if (!run.seen(spec.serialNumber) && (!localOnly || local)) {
          aDebug_Print(aDEBUG_DISCOVERY,
                       "Got NEW linkSpec(beacon): SN: 0x%08X - Port: %d - Address: %d - Type: %d - Model: %d\n",
                       spec.serialNumber, spec.ipPort, spec.moduleAddress, spec.type, spec.model);
          run.offer(spec);
        } else {
          aDebug_Print(aDEBUG_DISCOVERY, "We are in local mode, ignoring(1)\n");
        }
      }
      zframe_destroy(&content);
    }
    // Publishing and listening are stopped before the actor is destroyed.
    zstr_sendx(beacon, "SILENCE", nullptr);
    zstr_sendx(beacon, "UNSUBSCRIBE", nullptr);
  }
  zactor_destroy(&beacon);
  aDebug_Print(aDEBUG_DISCOVERY, "Done with discovery\n");
}

struct FindRequest {
  uint32_t serialNumber;  // 0: the first module with any non-zero serial number
  linkSpec* found;
};

bool findCallback(const linkSpec* spec, bool* counted, void* reference) {
  auto* request = static_cast<FindRequest*>(reference);
  // With serialNumber 0x1234 only that module matches; with 0 any module whose serial number is
  // not 0 matches.
  const bool match = request->serialNumber != 0 ? spec->serialNumber == request->serialNumber : spec->serialNumber != 0;
  if (!match) return true;
  // The specifier is valid only during the callback, so a heap copy is kept; when the copy fails,
  // found stays null and the search still stops.
  request->found = aLinkSpec_Copy(spec);
  *counted = true;
  return false;
}

linkSpec* find(linkType type, uint32_t serialNumber, uint32_t networkInterface) {
  FindRequest request{serialNumber, nullptr};
  aDiscovery_EnumerateModules(type, findCallback, &request, networkInterface);
  return request.found;
}

}  // namespace

// Every field other than the type starts at zero; null is returned when allocation fails.
linkSpec* aLinkSpec_Create(linkType type) {
  auto* spec = new (std::nothrow) linkSpec{};
  if (spec != nullptr) spec->type = type;
  return spec;
}

linkSpec* aLinkSpec_Copy(const linkSpec* spec) {
  if (spec == nullptr) return nullptr;
  auto* copy = new (std::nothrow) linkSpec;
  if (copy != nullptr) memcpy(copy, spec, sizeof *copy);
  return copy;
}

// The pointer is cleared, so destroying it a second time returns aErrParam rather than freeing
// again.
unsigned int aLinkSpec_Destroy(linkSpec** spec) {
  if (spec == nullptr || *spec == nullptr) return aErrParam;
  delete *spec;
  *spec = nullptr;
  return aErrNone;
}

// The layout is six words at offsets 0 to 20, an address or USB id at 24, and the port name or
// port from 28 to the end of the 128 bytes.
void aLinkSpec_ToWire(const linkSpec* spec, uint8_t wire[aLINKSPEC_WIRE_SIZE]) {
  const uint32_t fields[] = {spec->type, spec->serialNumber, spec->moduleAddress, spec->routerAddress,
                             spec->routerSerialNumber, spec->model};
  for (size_t i = 0; i < 6; ++i) aByteOrder_PutLE32(wire + 4 * i, fields[i]);
  // ipAddress keeps the bytes of a socket address; every other word is little-endian.
  if (spec->type == TCPIP || spec->type == ASHARE)
    memcpy(wire + 24, &spec->ipAddress, 4);
  else
    aByteOrder_PutLE32(wire + 24, spec->usbId);
  // The 100 bytes of portName fill offsets 28 to 127 exactly.
  if (spec->type == SERIAL) {
    memcpy(wire + 28, spec->portName, sizeof spec->portName);
  } else {
    // The tail is zeroed first, so only bytes 28 to 31 carry the port and the rest of the record
    // is 0.
    memset(wire + 28, 0, aLINKSPEC_WIRE_SIZE - 28);
    aByteOrder_PutLE32(wire + 28, spec->ipPort);
  }
}

void aLinkSpec_FromWire(const uint8_t wire[aLINKSPEC_WIRE_SIZE], linkSpec* spec) {
  *spec = linkSpec{};
  spec->type = static_cast<linkType>(aByteOrder_GetLE32(wire));
  spec->serialNumber = aByteOrder_GetLE32(wire + 4);
  spec->moduleAddress = aByteOrder_GetLE32(wire + 8);
  spec->routerAddress = aByteOrder_GetLE32(wire + 12);
  spec->routerSerialNumber = aByteOrder_GetLE32(wire + 16);
  spec->model = aByteOrder_GetLE32(wire + 20);
  if (spec->type == TCPIP || spec->type == ASHARE)
    memcpy(&spec->ipAddress, wire + 24, 4);
  else
    spec->usbId = aByteOrder_GetLE32(wire + 24);
  if (spec->type == SERIAL) {
    memcpy(spec->portName, wire + 28, sizeof spec->portName);
    // The last byte is forced to 0, so portName is terminated even when the wire bytes are not.
    spec->portName[sizeof spec->portName - 1] = '\0';
  } else {
    spec->ipPort = aByteOrder_GetLE32(wire + 28);
  }
}

uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryCallback callback, void* reference,
                                    uint32_t networkInterface) {
  // A null callback, and the SERIAL or INVALID types, return 0 without searching.
  if (callback == nullptr) return 0;
  switch (type) {
    case USB: return aDiscovery_EnumerateUSB(callback, reference);
    case TCPIP: return aDiscovery_EnumerateLegacyTCPIP(callback, reference);
    case ASHARE: return aDiscovery_Enumerate_aShareModules(callback, reference, networkInterface);
    default: return 0;
  }
}

uint8_t aDiscovery_Enumerate_aShareModules(aDiscoveryCallback callback, void* reference, uint32_t networkInterface) {
  if (callback == nullptr) return 0;
  DiscoveryRun run(callback, reference);
  // An interface of 0 or of the loopback address selects local multicast discovery.
  const bool localMode = networkInterface == 0 || networkInterface == kLoopback;
  uint32_t interfaces[50];
  const size_t interfaceCount = aDiscovery_GetIPv4Interfaces(interfaces, 50);
  // When no IPv4 interface is listed, the search also falls back to local multicast.
  if (localMode || interfaceCount == 0) {
    localMulticastDiscovery(run, true);
  } else {
    char text[16];
    // Sixteen bytes hold the longest dotted address plus its terminator.
    aDiscovery_ConvertIPv4Interface(networkInterface, text, sizeof text);
    // Beacon discovery runs only when this call reports success; in that case restoreAndUnlock
    // follows it, and otherwise the count is 0.
    if (zBeaconInterface_backupSetAndLock(text)) {
      beaconDiscovery(run, false);
      zBeaconInterface_restoreAndUnlock();
    }
  }
  aDebug_Print(aDEBUG_DISCOVERY, "aDiscovery_Enumerate_aShareModules found count: %d\n", run.count());
  return run.count();
}

linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface) {
  // Zero is refused here because find reads 0 as any module.
  if (serialNumber == 0) return nullptr;
  return find(type, serialNumber, networkInterface);
}

linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface) {
  return find(type, 0, networkInterface);
}
