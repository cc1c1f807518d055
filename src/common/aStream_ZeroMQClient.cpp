// The client stream kind: a byte stream to a link server over ZeroMQ. Every
// write becomes one frame to the server; every frame the server sends is read
// back whole, one byte per get. The frontend DEALER belongs to a forwarding
// actor; the link engine reaches it through two in-process pairs, so each
// socket has one user at a time: the writer (the link's output thread or a
// caller writing through, one after the other under the link's write lock,
// which also orders their memory) the outgoing pair's bound end, the reader
// the incoming pair's bound end and its poller.
#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <new>

#include "common/aDebug.h"
#include "common/aStream.h"
#include "common/aTime.h"
#include "common/aZeroMQ.h"

namespace {

constexpr int kPollMs = 1000;
constexpr int kSendAttempts = 100;
// How long a new stream waits for its TCP connection to the server (as long
// as a socket stream waits for its connect).
constexpr uint64_t kConnectWaitMs = 5000;
// Silence after which ZeroMQ's heartbeat takes the server for gone.
constexpr int kHeartbeatIntervalMs = 1000;
constexpr int kHeartbeatTimeoutMs = 3000;

struct ClientStream {
  zsock_t* frontend = nullptr;
  zsock_t* monitor = nullptr;  // the frontend's connection events, read by the actor
  aZeroMQPair outgoing;
  aZeroMQPair incoming;
  zactor_t* actor = nullptr;
  zpoller_t* poller = nullptr;
  zmq_msg_t frame;
  bool reading = false;  // `frame` holds the frame being read
  size_t position = 0;
  // Set by the actor when the connection to the server ends; the stream then
  // reports a lost connection once every frame that came before is read.
  std::atomic<bool> lost{false};
};

bool _aVALIDStream(const ClientStream* self) { return self != nullptr && self->frontend != nullptr; }

// A monitor event: the event number from the first frame, the address frame dropped.
int _receiveEvent(zsock_t* monitor) {
  zmsg_t* message = zmsg_recv(monitor);
  if (message == nullptr) return 0;
  int event = 0;
  zframe_t* first = zmsg_first(message);
  if (first != nullptr && zframe_size(first) >= 2) {
    uint16_t number = 0;
    memcpy(&number, zframe_data(first), sizeof number);
    event = number;
  }
  zmsg_destroy(&message);
  return event;
}

// Waits (bounded) until the frontend's TCP connection stands.
bool _awaitConnected(zsock_t* monitor) {
  const uint64_t deadline = aTime_GetMSTicks() + kConnectWaitMs;
  for (uint64_t now = aTime_GetMSTicks(); now < deadline; now = aTime_GetMSTicks()) {
    zsock_set_rcvtimeo(monitor, static_cast<int>(deadline - now));
    const int event = _receiveEvent(monitor);
    if (event == ZMQ_EVENT_CONNECTED) return true;
    if (event != ZMQ_EVENT_CONNECT_DELAYED) break;  // refused, closed, or nothing in time
  }
  return false;
}

// Moves one frame between two of the actor's sockets; `direction` names them in the debug line.
void _forward(zsock_t* from, zsock_t* to, int attempts, const char* direction) {
  zmq_msg_t message;
  zmq_msg_init(&message);
  if (zmq_msg_recv(&message, zsock_resolve(from), ZMQ_DONTWAIT) >= 0) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
      if (attempt > 0) aTime_MSSleep(1);
      if (zmq_msg_send(&message, zsock_resolve(to), ZMQ_DONTWAIT) >= 0) break;
      aDebug_Print(aDEBUG_CLIENT, "Client send error %s: %d\n", direction, zmq_errno());
    }
  }
  zmq_msg_close(&message);
}

// The forwarding actor: server frames to the reader, the writer's frames to the server.
void _broker_task(zsock_t* pipe, void* argument) {
  auto* self = static_cast<ClientStream*>(argument);
  zpoller_t* poller = zpoller_new(pipe, self->frontend, self->outgoing.connected, self->monitor, nullptr);
  if (poller != nullptr) zpoller_set_nonstop(poller, true);
  zsock_signal(pipe, 0);
  while (poller != nullptr) {
    void* which = zpoller_wait(poller, kPollMs);
    aZeroMQ_ForwardInterrupt(aDEBUG_CLIENT);
    if (which == pipe) {
      aDebug_Print(aDEBUG_CLIENT, "Client task exit\n");
      break;
    }
    if (which == self->frontend) {
      _forward(self->frontend, self->incoming.connected, kSendAttempts, "Frontend->incomming");
    } else if (which == self->outgoing.connected) {
      _forward(self->outgoing.connected, self->frontend, 1, "Frontend->client");
    } else if (which == self->monitor) {
      const int event = _receiveEvent(self->monitor);
      if (event == ZMQ_EVENT_DISCONNECTED || event == ZMQ_EVENT_CLOSED) self->lost = true;
    }
  }
  zpoller_destroy(&poller);
}

void _release(ClientStream* self) {
  if (self->actor != nullptr) zactor_destroy(&self->actor);  // signals the actor and waits for it
  zpoller_destroy(&self->poller);
  if (self->frontend != nullptr) zmq_socket_monitor(zsock_resolve(self->frontend), nullptr, 0);
  zsock_destroy(&self->monitor);
  zsock_destroy(&self->frontend);
  zsock_destroy(&self->incoming.bound);
  zsock_destroy(&self->outgoing.bound);
  zsock_destroy(&self->incoming.connected);
  zsock_destroy(&self->outgoing.connected);
  if (self->reading) zmq_msg_close(&self->frame);
  delete self;
}

aErr _sZeroMQStreamGet(uint8_t* byte, void* reference) {
  auto* self = static_cast<ClientStream*>(reference);
  if (!_aVALIDStream(self) || byte == nullptr) return aErrParam;
  if (!self->reading) {
    if (zpoller_wait(self->poller, kPollMs) == nullptr) return self->lost ? aErrConnection : aErrNotReady;
    zmq_msg_init(&self->frame);
    if (zmq_msg_recv(&self->frame, zsock_resolve(self->incoming.bound), ZMQ_DONTWAIT) < 0) {
      zmq_msg_close(&self->frame);
      return aErrIO;
    }
    self->reading = true;
    self->position = 0;
  }
  const size_t size = zmq_msg_size(&self->frame);
  if (self->position >= size) {
    zmq_msg_close(&self->frame);
    self->reading = false;
    return aErrIndexRange;
  }
  *byte = static_cast<const uint8_t*>(zmq_msg_data(&self->frame))[self->position++];
  if (self->position == size) {
    zmq_msg_close(&self->frame);
    self->reading = false;
  }
  return aErrNone;
}

// Lets the link's input thread sleep until a frame (or the news of a lost server) is there.
aErr _sZeroMQStreamWait(unsigned long timeoutMs, void* reference) {
  auto* self = static_cast<ClientStream*>(reference);
  if (!_aVALIDStream(self) || self->reading || self->lost) return aErrNone;
  return zpoller_wait(self->poller, static_cast<int>(timeoutMs)) != nullptr ? aErrNone : aErrNotReady;
}

aErr _sZeroMQStreamPut(uint8_t, void*) { return aErrUnimplemented; }

aErr _sZeroMQStreamWrite(const uint8_t* data, size_t length, void* reference) {
  auto* self = static_cast<ClientStream*>(reference);
  if (!_aVALIDStream(self) || data == nullptr) return aErrParam;
  // Nothing sent to a server that is gone arrives; the caller learns it now, not from a missing reply.
  if (self->lost) return aErrConnection;
  for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
    if (attempt > 0) aTime_MSSleep(1);
    if (zmq_send(zsock_resolve(self->outgoing.bound), data, length, ZMQ_DONTWAIT) >= 0) return aErrNone;
    aDebug_Print(aDEBUG_CLIENT, "--Client send error outgoing->frontend: %d\n", zmq_errno());
  }
  return aErrIO;  // the frame is lost
}

aErr _sZeroMQStreamDelete(void* reference) {
  auto* self = static_cast<ClientStream*>(reference);
  if (!_aVALIDStream(self)) return aErrIO;
  aDebug_Print(aDEBUG_CLIENT, "Client delete: start\n");
  _release(self);
  aDebug_Print(aDEBUG_CLIENT, "Client delete: end\n");
  return aErrNone;
}

aErr _createPair(aZeroMQPair* pair, const char* name) {
  const aErr err = aZeroMQPair_Create(pair);
  if (err == aErrConnection) aDebug_Print(aDEBUG_CLIENT, "client: %s connecting fail\n", name);
  if (err == aErrNone) aDebug_Print(aDEBUG_CLIENT, "%s connected to: %s\n", name, pair->endpoint);
  return err;
}

// Connects the frontend and watches its connection; the monitor end is read by the actor.
aErr _connectFrontend(ClientStream* self, uint32_t address, uint16_t port, const aCurveClientKeys* curve) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr where{};
  where.s_addr = address;
  inet_ntop(AF_INET, &where, text, sizeof text);
  aDebug_Print(aDEBUG_CLIENT, "aStream_CreateClient address: %s\n", text);
  self->frontend = zsock_new(ZMQ_DEALER);
  if (self->frontend == nullptr) return aErrMemory;
  // One connection, no silent reconnection: a server that goes away is gone for this stream.
  zsock_set_reconnect_ivl(self->frontend, -1);
  zsock_set_heartbeat_ivl(self->frontend, kHeartbeatIntervalMs);
  zsock_set_heartbeat_timeout(self->frontend, kHeartbeatTimeoutMs);
  if (curve != nullptr) {
    zsock_set_curve_serverkey(self->frontend, curve->serverKey);
    zsock_set_curve_publickey(self->frontend, curve->publicKey);
    zsock_set_curve_secretkey(self->frontend, curve->secretKey);
  }
  char endpoint[64];
  aZeroMQ_UniqueEndpoint(endpoint, sizeof endpoint, "client-monitor");
  if (zmq_socket_monitor(zsock_resolve(self->frontend), endpoint,
                         ZMQ_EVENT_CONNECTED | ZMQ_EVENT_CONNECT_DELAYED | ZMQ_EVENT_CONNECT_RETRIED |
                             ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_CLOSED) != 0) {
    return aErrResource;
  }
  self->monitor = zsock_new(ZMQ_PAIR);
  if (self->monitor == nullptr) return aErrMemory;
  if (zsock_connect(self->monitor, "%s", endpoint) != 0) return aErrResource;
  const int rc = zsock_connect(self->frontend, "tcp://%s:%d", text, port);
  if (rc != 0 || !_awaitConnected(self->monitor)) {
    aDebug_Print(aDEBUG_CLIENT, "Error connecting to socket: %d(rc)\n", rc);
    return aErrConnection;
  }
  aDebug_Print(aDEBUG_CLIENT, "Client connected to port: %d - rc: %d\n", port, rc);
  return aErrNone;
}

aErr _build(ClientStream* self, uint32_t address, uint16_t port, const aCurveClientKeys* curve) {
  aErr err = _createPair(&self->outgoing, "outgoing");
  if (err == aErrNone) err = _createPair(&self->incoming, "incoming");
  if (err == aErrNone) err = _connectFrontend(self, address, port, curve);
  if (err != aErrNone) return err;
  self->poller = zpoller_new(self->incoming.bound, nullptr);
  if (self->poller == nullptr) return aErrMemory;
  zpoller_set_nonstop(self->poller, true);
  self->actor = zactor_new(_broker_task, self);  // returns once the actor's poller is ready
  return self->actor != nullptr ? aErrNone : aErrResource;
}

}  // namespace

aErr aStream_CreateClient(uint32_t address, uint16_t port, aStreamRef* stream, const aCurveClientKeys* curve) {
  if (stream == nullptr) return aErrParam;
  *stream = nullptr;
  auto* self = new (std::nothrow) ClientStream;
  if (self == nullptr) return aErrMemory;
  const aErr err = _build(self, address, port, curve);
  aStreamRef created = err == aErrNone ? aStream_Create(_sZeroMQStreamGet, _sZeroMQStreamPut, _sZeroMQStreamWrite,
                                                        _sZeroMQStreamDelete, self)
                                       : nullptr;
  if (created == nullptr) {
    _release(self);
    return err != aErrNone ? err : aErrResource;
  }
  aStream_SetWait(created, _sZeroMQStreamWait);
  *stream = created;
  return aErrNone;
}
