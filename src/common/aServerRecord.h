// The link server's record and the workers that share it (inside the library only).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/aLink.h"
#include "common/aServerFront.h"
#include "common/aServerGate.h"
#include "common/aServerPools.h"
#include "common/aZeroMQ.h"
#include "common/discover.h"

constexpr size_t kStreamBatchSize = 4104;
constexpr size_t kStreamBatchFlush = 4065;  // a batch beyond this leaves at once

// The samples the USB link's input thread gathers for the broker; only that
// thread (running the stream filter, under the link's filter lock) touches it.
struct ServerStreamBatch {
  uint8_t bytes[kStreamBatchSize];
  uint16_t fill = 0;
};

// The server's record, by owner. Four threads meet here: the thread that
// starts and stops the server (the owner), the broker, the USB link's input
// thread, and the discovery responder; any thread may read the settings and
// the statistics.
struct aServer {
  // Fixed by the owner before the workers start, read by any thread after.
  uint16_t tag = 0;
  aLinkRef usbLink = 0;
  uint32_t serialNumber = 0;
  bool localOnly = false;
  uint32_t interfaceAddress = 0;
  // Who may connect (aServer_SetAccess); the gate exists from the start to
  // the stop when the server serves the network or was given rules.
  std::string allow;
  std::string curveDirectory;
  std::unique_ptr<ServerGate> gate;
  aErr startError = aErrNone;  // why the gate could not open
  uint32_t beaconHost = 0;
  uint16_t port = 0;
  bool responderIsBeacon = false;
  // Set by the owner at any time, read by any thread.
  std::atomic<uint8_t> model{0};
  std::atomic<uint8_t> moduleAddress{0};
  // The owner's: the workers it starts, signals and stops. The responder's
  // pipe is the broker's to use while it runs, when it is a beacon.
  zactor_t* broker = nullptr;
  zactor_t* responder = nullptr;
  // The frontend as the owner sets it up and closes it; while the broker runs
  // it is used only through `front`, which holds every call on it (and the
  // request at the module) under one lock, shared by the broker and the
  // input thread.
  zsock_t* frontend = nullptr;
  ServerFront front;
  // Stream batches from the input thread (the connected end, and the batch)
  // to the broker (the bound end).
  aZeroMQPair streamPair;
  ServerStreamBatch batch;
  // The broker's; its count of dropped runs is read by any thread.
  ServerBytePools pools;
  // Statistics, read by any thread: refused frames counted by the broker, late
  // replies by the input thread.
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
