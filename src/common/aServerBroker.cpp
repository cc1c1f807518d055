// The link server's broker: takes client requests from the frontend, holds
// byte-string runs until they are complete, puts one request at a time on the
// shared USB link, hands each client the stream samples of the keys it
// subscribed to, and answers discovery beacons. It never blocks on the
// module: the request at the module waits in the frontend (ServerFront), whose
// deadline bounds the broker's poll, and the USB link's input thread sends
// its answer.
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "common/aDebug.h"
#include "common/aServerFront.h"
#include "common/aServerFrames.h"
#include "common/aServerRecord.h"
#include "common/aServerSubscriptions.h"
#include "common/aTime.h"
#include "common/aUEI.h"

namespace {

constexpr int kPollMs = 1000;
constexpr uint8_t kFlushSignal = 5;
constexpr uint8_t kStreamEnable = 1;  // stream control set options
constexpr uint8_t kStreamDisable = 2;
constexpr uint8_t kStreamControlLength = 7;  // command, option, index, the 32-bit key
// The identity of requests the server makes itself: their replies go to nobody.
const std::string kServerItself;

// Requests each client may have waiting for the module; more are refused.
constexpr size_t kMaxQueuedRequests = 64;
constexpr size_t kMaxQueuedClients = 256;

// One client's requests (a packet, or a whole byte-string run each) in the order it sent them.
struct ClientQueue {
  std::string identity;
  std::deque<std::vector<aPacket>> requests;
};

// Everything here belongs to the broker's thread.
struct Broker {
  aServer* server;
  ServerSubscriptions subscriptions;
  uint64_t publishingSince = 0;
  // Clients with requests waiting, served in turn one request at a time, so
  // that one client's unanswered requests delay another by one reply wait at most.
  std::deque<ClientQueue> waiting;
  // The client whose request is at the module. It rejoins the line only when
  // the module is free again, behind whoever came meanwhile: rejoining at once
  // put its next request ahead of a client that came during the wait.
  std::optional<ClientQueue> atModule;
};

std::string _frameText(zframe_t* frame) {
  return std::string(reinterpret_cast<const char*>(zframe_data(frame)), zframe_size(frame));
}

uint32_t _streamKey(const aPacket& packet) {
  return static_cast<uint32_t>(packet.data[3]) << 24 | static_cast<uint32_t>(packet.data[4]) << 16 |
         static_cast<uint32_t>(packet.data[5]) << 8 | packet.data[6];
}

// Puts one request's packets on the USB link back to back. Its answer is
// awaited from before the first leaves: it may come before the write returns.
void _putRequest(Broker& broker, const std::string& identity, const std::vector<aPacket>& packets) {
  ServerFront& front = broker.server->front;
  const bool replyExpected = _isResponseRequired(&packets.back());
  if (replyExpected) front.await(identity, packets.back(), aTime_GetMSTicks());
  for (const aPacket& packet : packets) {
    const aErr put = aLink_PutPacket(broker.server->usbLink, &packet);
    if (put != aErrNone) {
      _printWFPacket(&packet);
      aDebug_Print(aDEBUG_SERVER, "Failed to PUT packet: err: %d\n", put);
      if (replyExpected) {
        aDebug_Print(aDEBUG_SERVER, "DROPPED PACKET!\n");
        front.forget();
      }
      return;
    }
  }
  if (!replyExpected) aDebug_Print(aDEBUG_SERVER, "don't wait on this packet\n");
}

bool _backlog(const Broker& broker) {
  return !broker.waiting.empty() || (broker.atModule && !broker.atModule->requests.empty());
}

// While the module is free, the next client in turn gets one request to it.
void _dispatch(Broker& broker) {
  while (!broker.server->front.busy(_backlog(broker))) {
    if (broker.atModule) {
      if (!broker.atModule->requests.empty()) broker.waiting.push_back(std::move(*broker.atModule));
      broker.atModule.reset();
    }
    if (broker.waiting.empty()) return;
    broker.atModule = std::move(broker.waiting.front());
    broker.waiting.pop_front();
    const std::vector<aPacket> request = std::move(broker.atModule->requests.front());
    broker.atModule->requests.pop_front();
    _putRequest(broker, broker.atModule->identity, request);
  }
}

// The queue of a client's requests, made when it has none and there is room.
ClientQueue* _queueOf(Broker& broker, const std::string& identity) {
  if (broker.atModule && broker.atModule->identity == identity) return &*broker.atModule;
  auto client = std::find_if(broker.waiting.begin(), broker.waiting.end(),
                             [&](const ClientQueue& queue) { return queue.identity == identity; });
  if (client != broker.waiting.end()) return &*client;
  if (broker.waiting.size() >= kMaxQueuedClients) return nullptr;
  return &broker.waiting.emplace_back(ClientQueue{identity, {}});
}

void _enqueue(Broker& broker, const std::string& identity, std::vector<aPacket> request) {
  ClientQueue* client = _queueOf(broker, identity);
  if (client == nullptr || client->requests.size() >= kMaxQueuedRequests) {
    aDebug_Print(aDEBUG_SERVER, "request queue full, request refused\n");
    ++broker.server->refusedFrames;
    return;
  }
  client->requests.push_back(std::move(request));
  _dispatch(broker);
}

// A stream subscription is the client's own: whether the module hears of it
// depends on the other clients. False when the packet is settled here.
bool _handleStreamControl(Broker& broker, const std::string& identity, const aPacket& packet) {
  if (packet.length != kStreamControlLength || packet.data[0] != cmdSTREAMCONTROL) return true;
  const uint32_t key = _streamKey(packet);
  if (packet.data[1] == (UEI_SET | kStreamEnable)) {
    if (broker.subscriptions.add(identity, key)) return true;
    aDebug_Print(aDEBUG_SERVER, "stream table full, subscription refused\n");
    ++broker.server->refusedFrames;
    return false;
  }
  if (packet.data[1] != (UEI_SET | kStreamDisable) || broker.subscriptions.remove(identity, key)) return true;
  // Others still hold the key: the module keeps streaming, and the client
  // gets the answer the module would have given.
  const uint8_t reply[] = {packet.address, 3, cmdSTREAMCONTROL, UEI_SET_REPLY | kStreamDisable, packet.data[2]};
  if (!broker.server->front.send(identity, reply, sizeof reply))
    aDebug_Print(aDEBUG_SERVER, "failed to answer a stream disable\n");
  return false;
}

// Clients that left lose their keys; the module stops the keys nobody holds.
void _dropStreamClients(Broker& broker, const std::vector<std::string>& gone) {
  for (const std::string& identity : gone) {
    for (uint32_t key : broker.subscriptions.leave(identity)) {
      aPacket disable{};
      disable.tag = aPACKET_TAG;
      disable.address = static_cast<uint8_t>(key >> 24);
      disable.length = kStreamControlLength;
      const uint8_t data[kStreamControlLength] = {cmdSTREAMCONTROL,      UEI_SET | kStreamDisable,
                                                  UEI_HOST,              static_cast<uint8_t>(key >> 24),
                                                  static_cast<uint8_t>(key >> 16), static_cast<uint8_t>(key >> 8),
                                                  static_cast<uint8_t>(key)};
      std::copy(std::begin(data), std::end(data), disable.data);
      _enqueue(broker, kServerItself, {disable});
    }
  }
}

void _serverWorker_broker_frontend(Broker& broker) {
  zmsg_t* message = broker.server->front.receive();
  if (message == nullptr) return;
  zframe_t* identityFrame = zmsg_first(message);
  zframe_t* content = zmsg_next(message);
  aPacket packet{};
  if (identityFrame == nullptr || content == nullptr || zmsg_size(message) != 2 ||
      !aServerFrame_ToRequest(zframe_data(content), zframe_size(content), &packet)) {
    ++broker.server->refusedFrames;
  } else {
    const std::string identity = _frameText(identityFrame);
    std::vector<aPacket> run;
    if (!_handleStreamControl(broker, identity, packet)) {
      zmsg_destroy(&message);
      return;
    }
    switch (broker.server->pools.take(identity, packet, &run)) {
      case ServerBytePools::Outcome::Pooled: aDebug_Print(aDEBUG_SERVER, "UEIBytes\n"); break;
      case ServerBytePools::Outcome::Complete:
        aDebug_Print(aDEBUG_SERVER, "UEIBytes\n");
        _enqueue(broker, identity, std::move(run));
        break;
      case ServerBytePools::Outcome::Dropped: aDebug_Print(aDEBUG_SERVER, "UEIBytes dropped\n"); break;
      case ServerBytePools::Outcome::NotTaken: _enqueue(broker, identity, {packet}); break;
    }
  }
  zmsg_destroy(&message);
}

// The module has not answered in time: the request is given up and the next one goes.
void _giveUpWhenDue(Broker& broker) {
  const std::optional<aPacket> request = broker.server->front.giveUpWhenDue(aTime_GetMSTicks());
  if (!request) return;
  aDebug_Print(aDEBUG_SERVER, "DROPPED PACKET!\n");
  _printWFPacket(&*request);
  aDebug_Print(aDEBUG_SERVER, "Failed to AWAIT packet\n");
}

// The stream of a sample frame (address, length, command, option, index, ...), laid out as a key.
uint32_t _sampleStream(const uint8_t* frame) {
  return static_cast<uint32_t>(frame[0]) << 24 | static_cast<uint32_t>(frame[2]) << 16 |
         static_cast<uint32_t>(frame[3] & UEI_OPTION_MASK) << 8 | (frame[4] & UEI_INDEX_MASK);
}

// The samples of a batch that the client's keys cover, as a batch of their own.
std::vector<uint8_t> _samplesFor(const Broker& broker, const std::string& identity, const uint8_t* batch, size_t size) {
  std::vector<uint8_t> own;
  for (size_t at = 0; at + 5 <= size && at + 2u + batch[at + 1] <= size; at += 2u + batch[at + 1]) {
    if (broker.subscriptions.wants(identity, _sampleStream(batch + at)))
      own.insert(own.end(), batch + at, batch + at + 2 + batch[at + 1]);
  }
  return own;
}

// Each subscriber gets the samples of its own keys.
void _serverWorker_broker_streaming(Broker& broker) {
  zframe_t* batch = zframe_recv(broker.server->streamPair.bound);
  if (batch == nullptr) {
    aDebug_Print(aDEBUG_SERVER, "your content has no content!\n");
    return;
  }
  std::vector<std::string> gone;
  for (const std::string& identity : broker.subscriptions.clients()) {
    const std::vector<uint8_t> own = _samplesFor(broker, identity, zframe_data(batch), zframe_size(batch));
    int error = 0;
    if (own.empty() || broker.server->front.send(identity, own.data(), own.size(), &error)) continue;
    // The frontend refuses unknown peers: a client whose connection ended
    // (closed, or silent past ZeroMQ's heartbeat) is unreachable.
    if (error == EHOSTUNREACH) gone.push_back(identity);
    aDebug_Print(aDEBUG_SERVER, "failed to send id\n");
  }
  zframe_destroy(&batch);
  _dropStreamClients(broker, gone);
}

// A message on the pipe: the flush signal empties the waiting list; anything else ends the broker.
bool _serverWorker_broker_pipe(Broker& broker, zsock_t* pipe) {
  zmsg_t* message = zmsg_recv(pipe);
  bool goOn = false;
  if (message != nullptr && zmsg_signal(message) == kFlushSignal) {
    aDebug_Print(aDEBUG_SERVER, "Flushing FIFO\n");
    broker.server->front.forget();
    broker.waiting.clear();
    broker.atModule.reset();
    goOn = true;
  } else {
    aDebug_Print(aDEBUG_SERVER, "pre exit 1\n");
  }
  zmsg_destroy(&message);
  return goOn;
}

}  // namespace

void _serverWorker_broker(zsock_t* pipe, void* argument) {
  Broker broker{static_cast<aServer*>(argument), {}, 0, {}, {}};
  aServer* server = broker.server;
  ServerFront& front = server->front;
  aDebug_Print(aDEBUG_SERVER, "broker create\n");
  ZeroMQWatch owner(pipe);
  ZeroMQWatch stream(server->streamPair.bound);
  ZeroMQWatch beacon(server->responderIsBeacon ? zactor_sock(server->responder) : nullptr);
  enum Source { kPipe, kFrontend, kWakeUp, kStream, kBeacon };
  pollfd sources[] = {{owner.descriptor(), POLLIN, 0},
                      {front.notifications(), POLLIN, 0},
                      {front.wakeups(), POLLIN, 0},
                      {stream.descriptor(), POLLIN, 0},
                      {beacon.descriptor(), POLLIN, 0}};
  zsock_signal(pipe, 0);
  for (;;) {
    // The frontend's descriptor tells of news, not of messages: one still
    // waiting from the last round is looked for first. The request at the
    // module is given up on time, not a poll later.
    const bool clientWaiting = front.messageWaiting();
    const bool anyWaiting = clientWaiting || owner.waiting(false) || stream.waiting(false) || beacon.waiting(false);
    const uint64_t left = front.remaining(aTime_GetMSTicks());
    const int timeout = anyWaiting ? 0 : front.busy() ? static_cast<int>(std::min<uint64_t>(left, kPollMs)) : kPollMs;
    if (poll(sources, std::size(sources), timeout) < 0) {
      // A signal handled on this thread only interrupts the wait.
      if (errno == EINTR) continue;
      aDebug_Print(aDEBUG_SERVER, "pre exit 2\n");
      break;
    }
    const auto news = [&](Source source) { return (sources[source].revents & POLLIN) != 0; };
    if (news(kWakeUp)) front.clearWakeups();
    _giveUpWhenDue(broker);
    _dispatch(broker);
    // One message from each source that has one, in turn: a flood on one
    // (clients' frames) never keeps the others (stream batches, discovery)
    // waiting for more than a round.
    if (clientWaiting || news(kFrontend) || news(kWakeUp)) _serverWorker_broker_frontend(broker);
    if (stream.waiting(news(kStream))) {
      stream.used();
      _serverWorker_broker_streaming(broker);
    }
    const uint64_t publishing = broker.publishingSince;
    const bool beaconMessage = beacon.waiting(news(kBeacon));
    if (beaconMessage) _serverWorker_broker_beacon(server, &broker.publishingSince);
    _silenceBeacon(server, &broker.publishingSince);
    // Receiving, and sending PUBLISH or SILENCE, may take news in.
    if (beaconMessage || publishing != broker.publishingSince) beacon.used();
    if (owner.waiting(news(kPipe))) {
      owner.used();
      // The owner says when the broker ends; so does ZeroMQ itself when it is gone.
      if (!_serverWorker_broker_pipe(broker, pipe)) break;
    }
  }
  aDebug_Print(aDEBUG_SERVER, "broker task exit\n");
}
