// The client stream kind: a byte stream to a link server over ZeroMQ. Every
// write becomes one frame to the server; every frame the server sends is read
// back whole, one byte per get. The link's threads use the frontend DEALER
// themselves, one call at a time under the stream's socket lock: the writer
// (the link's output thread or a caller writing through, one after the other
// under the link's write lock) sends, the reader (the link's input thread, or
// a caller awaiting a reply in its place) receives, and nothing stands between
// them and the server. The reader sleeps on the socket's notification
// descriptor without the lock; a send that took in the news of a frame
// (ZeroMQ reads its notifications on any call) wakes it.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <optional>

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
  // Every call on the frontend holds socketLock; its notification descriptor
  // (frontendEvents) is waited on without it.
  std::mutex socketLock;
  zsock_t* frontend = nullptr;
  int frontendEvents = -1;
  // A writer that found a frame waiting, or someone cutting the reader's wait
  // short (interrupted), tells the reader here (an eventfd).
  int wake = -1;
  std::atomic<bool> interrupted{false};
  // Set while a reader is in a wait, from before its first look for a frame:
  // a writer that sees it clear need not look on its behalf.
  std::atomic<bool> readerWaiting{false};
  // The reader's: the frontend's connection events, the frame being read and the place in it.
  zsock_t* monitor = nullptr;
  std::optional<ZeroMQWatch> monitorWatch;
  zmq_msg_t frame;
  bool reading = false;
  size_t position = 0;
  // Set by the reader when the connection to the server ends; the stream then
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

void _release(ClientStream* self) {
  if (self->frontend != nullptr) zmq_socket_monitor(zsock_resolve(self->frontend), nullptr, 0);
  zsock_destroy(&self->monitor);
  zsock_destroy(&self->frontend);
  if (self->wake >= 0) close(self->wake);
  if (self->reading) zmq_msg_close(&self->frame);
  delete self;
}

// Whether the frontend holds a frame; reading its events takes in ZeroMQ's news.
bool _frameWaiting(ClientStream* self) {
  std::lock_guard<std::mutex> guard(self->socketLock);
  return aZeroMQ_InputWaiting(self->frontend);
}

// Takes the next frame from the server, if one is there, as the frame being read.
bool _takeFrame(ClientStream* self) {
  zmq_msg_init(&self->frame);
  int received = 0;
  {
    std::lock_guard<std::mutex> guard(self->socketLock);
    received = zmq_msg_recv(&self->frame, zsock_resolve(self->frontend), ZMQ_DONTWAIT);
  }
  if (received < 0) {
    zmq_msg_close(&self->frame);
    return false;
  }
  self->reading = true;
  self->position = 0;
  return true;
}

// The reader's sleep: until the frontend may hold a frame, a writer says it
// does, the connection changes, or the time is up.
void _sleepOnFrontend(ClientStream* self, int timeoutMs) {
  ZeroMQWatch& monitor = *self->monitorWatch;
  pollfd items[] = {{monitor.descriptor(), POLLIN, 0}, {self->frontendEvents, POLLIN, 0}, {self->wake, POLLIN, 0}};
  const bool event = monitor.waiting(false);
  if (poll(items, std::size(items), event ? 0 : timeoutMs) <= 0 && !event) return;
  if (monitor.waiting((items[0].revents & POLLIN) != 0)) {
    monitor.used();
    const int number = _receiveEvent(self->monitor);
    if (number == ZMQ_EVENT_DISCONNECTED || number == ZMQ_EVENT_CLOSED) self->lost = true;
  }
  if ((items[2].revents & POLLIN) != 0) {
    uint64_t count = 0;
    if (read(self->wake, &count, sizeof count) < 0) aDebug_Print(aDEBUG_CLIENT, "client wake-up unread\n");
  }
}

void _wakeReader(ClientStream* self) {
  const uint64_t one = 1;
  if (write(self->wake, &one, sizeof one) < 0) aDebug_Print(aDEBUG_CLIENT, "client wake-up not sent\n");
}

// Waits up to timeoutMs for a frame; true when one is there. A wait cut short
// ends as one that found nothing.
bool _awaitFrame(ClientStream* self, int timeoutMs) {
  // The reader is the one thread of a client link sure to come here often: an
  // interrupt that CZMQ's handler caught is given back to the process here.
  aZeroMQ_ForwardInterrupt(aDEBUG_CLIENT);
  self->readerWaiting = true;
  const struct Done {
    std::atomic<bool>& waiting;
    ~Done() { waiting = false; }
  } done{self->readerWaiting};
  if (_frameWaiting(self)) return true;
  const uint64_t deadline = aTime_GetMSTicks() + static_cast<uint64_t>(timeoutMs);
  for (uint64_t now = aTime_GetMSTicks(); now < deadline && !self->lost; now = aTime_GetMSTicks()) {
    if (self->interrupted.exchange(false)) return false;
    _sleepOnFrontend(self, static_cast<int>(deadline - now));
    if (_frameWaiting(self)) return true;
  }
  return false;
}

void _sZeroMQStreamInterrupt(void* reference) {
  auto* self = static_cast<ClientStream*>(reference);
  self->interrupted = true;
  _wakeReader(self);
}

aErr _sZeroMQStreamGet(uint8_t* byte, void* reference) {
  auto* self = static_cast<ClientStream*>(reference);
  if (!_aVALIDStream(self) || byte == nullptr) return aErrParam;
  if (!self->reading) {
    if (!_awaitFrame(self, kPollMs)) return self->lost ? aErrConnection : aErrNotReady;
    if (!_takeFrame(self)) return aErrIO;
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
  return _awaitFrame(self, static_cast<int>(timeoutMs)) || self->lost ? aErrNone : aErrNotReady;
}

aErr _sZeroMQStreamPut(uint8_t, void*) { return aErrUnimplemented; }

aErr _sZeroMQStreamWrite(const uint8_t* data, size_t length, void* reference) {
  auto* self = static_cast<ClientStream*>(reference);
  if (!_aVALIDStream(self) || data == nullptr) return aErrParam;
  // Nothing sent to a server that is gone arrives; the caller learns it now, not from a missing reply.
  if (self->lost) return aErrConnection;
  for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
    if (attempt > 0) aTime_MSSleep(1);
    int sent = 0;
    bool frameWaiting = false;
    {
      std::lock_guard<std::mutex> guard(self->socketLock);
      sent = zmq_send(zsock_resolve(self->frontend), data, length, ZMQ_DONTWAIT);
      // A reader that comes later looks for itself.
      frameWaiting = sent >= 0 && self->readerWaiting && aZeroMQ_InputWaiting(self->frontend);
    }
    if (sent >= 0) {
      // The send may have taken in the news of a frame that the reader sleeps on.
      if (frameWaiting) _wakeReader(self);
      return aErrNone;
    }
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

// Connects the frontend and watches its connection; the monitor end is read by the reader.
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
  self->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (self->wake < 0) return aErrResource;
  const aErr err = _connectFrontend(self, address, port, curve);
  if (err != aErrNone) return err;
  size_t size = sizeof self->frontendEvents;
  if (zmq_getsockopt(zsock_resolve(self->frontend), ZMQ_FD, &self->frontendEvents, &size) != 0) return aErrResource;
  self->monitorWatch.emplace(self->monitor);
  return aErrNone;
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
  aStream_SetInterrupt(created, _sZeroMQStreamInterrupt);
  *stream = created;
  return aErrNone;
}
