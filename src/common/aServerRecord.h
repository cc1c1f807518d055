// The link server's record and the workers that share it (inside the library only).
#pragma once

#include <atomic>
#include <cstdint>

#include "common/aLink.h"
#include "common/aServerFront.h"
#include "common/aServerPools.h"
#include "common/aZeroMQ.h"
#include "common/discover.h"

constexpr size_t kStreamBatchSize = 4104;
constexpr size_t kStreamBatchFlush = 4065;  // a batch beyond this leaves at once

// The frontend is shared by the broker and the USB link's input thread (which
// runs the stream filter) through `front`, under its lock. Every other socket
// has one user: the stream pair's bound end and the pools belong to the
// broker; its connected end and the batch to the input thread.
struct aServer {
  uint16_t tag = 0;
  aLinkRef usbLink = 0;
  uint32_t serialNumber = 0;
  std::atomic<uint8_t> model{0};
  std::atomic<uint8_t> moduleAddress{0};
  bool localOnly = false;
  uint32_t interfaceAddress = 0;
  uint32_t beaconHost = 0;
  zactor_t* broker = nullptr;
  zactor_t* responder = nullptr;
  bool responderIsBeacon = false;
  zsock_t* frontend = nullptr;
  uint16_t port = 0;
  ServerFront front;
  aZeroMQPair streamPair;  // stream batches
  uint8_t batch[kStreamBatchSize];
  uint16_t batchFill = 0;
  ServerBytePools pools;
  // Read by anyone (aServer_GetStatistics); written by the broker, and the input thread.
  std::atomic<uint64_t> refusedFrames{0};
  std::atomic<uint64_t> lateReplies{0};
};

// The 128-byte specifier that discovery answers with.
linkSpec _networkSpecifier(const aServer* server);

// Workers (zactor routines); each acknowledges once its poller is ready.
void _serverWorker_broker(zsock_t* pipe, void* server);
void _serverWorker_multicastDiscovery(zsock_t* pipe, void* server);

// Settles the interface the server uses and, serving a network interface,
// creates the beacon that answers discovery there; without one (or when the
// beacon cannot be made) the server serves this host only.
void _configureInterface(aServer* server);
// The local multicast responder, once the frontend's port is known.
bool _startMulticastResponder(aServer* server);
// The broker's side of a beacon: answers a discovery beacon by publishing the
// specifier for a while. `publishing` (broker-owned) tells since when; 0: not.
void _serverWorker_broker_beacon(aServer* server, uint64_t* publishingSince);
void _silenceBeacon(aServer* server, uint64_t* publishingSince);
