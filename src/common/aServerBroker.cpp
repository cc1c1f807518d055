// The link server's broker: takes client requests from the frontend, holds
// byte-string runs until they are complete, hands requests to the sync worker,
// routes each answer back to the client that asked, fans stream batches out to
// the clients that subscribed, and answers discovery beacons.
//
// The sync worker answers every request that expects a reply with one
// multi-part message: a 3-byte command frame first, then (for
// SERVER_CMD_INCOMING_PACKETS) the reply packets. The command is known by its
// place in the message, never by its size, so a reply packet with one data
// byte (a 3-byte frame too) cannot be taken for a command; and since ZeroMQ
// delivers a multi-part message whole or not at all, the clients waiting for
// replies never fall out of step with the replies.
#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include "common/aDebug.h"
#include "common/aServerFrames.h"
#include "common/aServerRecord.h"
#include "common/aTime.h"
#include "common/aUEI.h"

namespace {

constexpr int kPollMs = 1000;
constexpr uint8_t kFlushSignal = 5;
constexpr uint8_t kStreamEnableOption = 0x81;  // set of option 1
constexpr uint8_t kStreamControlLength = 7;

struct Broker {
  aServer* server;
  std::deque<std::string> pendingReplies;  // identities, in the order their requests went out
  std::vector<std::string> streamClients;
  uint64_t publishingSince = 0;
};

std::string _frameText(zframe_t* frame) {
  return std::string(reinterpret_cast<const char*>(zframe_data(frame)), zframe_size(frame));
}

bool _sendTo(zsock_t* socket, const std::string& identity, const void* data, size_t size) {
  return aZeroMQ_SendFrame(socket, identity.data(), identity.size(), 1, 1) &&
         aZeroMQ_SendFrame(socket, data, size, 1);
}

void _handleStreamEnable(Broker& broker, const std::string& identity, const aPacket& packet) {
  if (packet.length != kStreamControlLength || packet.data[0] != cmdSTREAMCONTROL) return;
  if (packet.data[1] != kStreamEnableOption) {
    aDebug_Print(aDEBUG_SERVER, "unknown stream enable: %d\n", packet.data[1]);
    return;
  }
  aDebug_Print(aDEBUG_SERVER, "ZeroMQ - Streaming Enable - Size: %zu\n", broker.streamClients.size());
  for (const std::string& known : broker.streamClients) {
    if (known == identity) return;
  }
  broker.streamClients.push_back(identity);
  aDebug_Print(aDEBUG_SERVER, "Added stream entry\n");
}

// Sends one request (a packet, or a whole byte-string run) to the sync worker
// as one message; the client waits for a reply only when the request went out.
void _forwardRequest(Broker& broker, const std::string& identity, const std::vector<aPacket>& packets) {
  zmsg_t* message = zmsg_new();
  for (const aPacket& packet : packets) {
    uint8_t frame[aPACKET_MAXWIRE];
    zmsg_addmem(message, frame, aServerFrame_FromPacket(&packet, frame));
  }
  if (zmsg_send(&message, broker.server->syncPair.bound) != 0) {
    aDebug_Print(aDEBUG_SERVER, "Failed to send packet out!\n");
    zmsg_destroy(&message);
    return;
  }
  if (_isResponseRequired(&packets.back())) broker.pendingReplies.push_back(identity);
}

void _serverWorker_broker_frontend(Broker& broker) {
  zmsg_t* message = zmsg_recv(broker.server->frontend);
  if (message == nullptr) return;
  zframe_t* identityFrame = zmsg_first(message);
  zframe_t* content = zmsg_next(message);
  aPacket packet{};
  if (identityFrame == nullptr || content == nullptr || zmsg_size(message) != 2 ||
      !aServerFrame_ToRequest(zframe_data(content), zframe_size(content), &packet)) {
    ++broker.server->refusedFrames;
  } else {
    const std::string identity = _frameText(identityFrame);
    _handleStreamEnable(broker, identity, packet);
    std::vector<aPacket> run;
    switch (broker.server->pools.take(identity, packet, &run)) {
      case ServerBytePools::Outcome::Pooled: aDebug_Print(aDEBUG_SERVER, "UEIBytes\n"); break;
      case ServerBytePools::Outcome::Complete:
        aDebug_Print(aDEBUG_SERVER, "UEIBytes\n");
        _forwardRequest(broker, identity, run);
        break;
      case ServerBytePools::Outcome::Dropped: aDebug_Print(aDEBUG_SERVER, "UEIBytes dropped\n"); break;
      case ServerBytePools::Outcome::NotTaken: _forwardRequest(broker, identity, {packet}); break;
    }
  }
  zmsg_destroy(&message);
}

// One answer of the sync worker: its command frame, then any reply packets.
void _serverWorker_broker_sync(Broker& broker) {
  zmsg_t* message = zmsg_recv(broker.server->syncPair.bound);
  if (message == nullptr) {
    aDebug_Print(aDEBUG_SERVER, "no content to pop\n");
    return;
  }
  if (broker.pendingReplies.empty()) {
    aDebug_Print(aDEBUG_SERVER, "no id to pop\n");
    zmsg_destroy(&message);
    return;
  }
  const std::string identity = std::move(broker.pendingReplies.front());
  broker.pendingReplies.pop_front();
  zframe_t* command = zmsg_first(message);
  const uint8_t* bytes = command != nullptr ? zframe_data(command) : nullptr;
  if (bytes == nullptr || zframe_size(command) != kServerCommandSize) {
    aDebug_Print(aDEBUG_SERVER, "Unknown Server cmd: %d\n", -1);
  } else if (bytes[0] == SERVER_CMD_DROPPED_PACKET) {
    aDebug_Print(aDEBUG_SERVER, "dropping id: fifo size: %zu\n", broker.pendingReplies.size());
  } else if (bytes[0] == SERVER_CMD_INCOMING_PACKETS) {
    aDebug_Print(aDEBUG_SERVER, "Num packets coming: %d\n", bytes[1] << 8 | bytes[2]);
    for (zframe_t* reply = zmsg_next(message); reply != nullptr; reply = zmsg_next(message)) {
      aDebug_Print(aDEBUG_SERVER, "Processing PACKET\n");
      if (!_sendTo(broker.server->frontend, identity, zframe_data(reply), zframe_size(reply)))
        aDebug_Print(aDEBUG_SERVER, "failed to send sync message\n");
    }
  } else {
    aDebug_Print(aDEBUG_SERVER, "Unknown Server cmd: %d\n", bytes[0]);
  }
  zmsg_destroy(&message);
}

void _serverWorker_broker_streaming(Broker& broker) {
  zframe_t* batch = zframe_recv(broker.server->streamPair.bound);
  if (batch == nullptr) {
    aDebug_Print(aDEBUG_SERVER, "your content has no content!\n");
    return;
  }
  for (const std::string& identity : broker.streamClients) {
    if (!_sendTo(broker.server->frontend, identity, zframe_data(batch), zframe_size(batch)))
      aDebug_Print(aDEBUG_SERVER, "failed to send id\n");
  }
  zframe_destroy(&batch);
}

// A message on the pipe: the flush signal empties the waiting list; anything else ends the broker.
bool _serverWorker_broker_pipe(Broker& broker, zsock_t* pipe) {
  zmsg_t* message = zmsg_recv(pipe);
  bool goOn = false;
  if (message != nullptr && zmsg_signal(message) == kFlushSignal) {
    aDebug_Print(aDEBUG_SERVER, "Flushing FIFO\n");
    broker.pendingReplies.clear();
    goOn = true;
  } else {
    aDebug_Print(aDEBUG_SERVER, "pre exit 1\n");
  }
  zmsg_destroy(&message);
  return goOn;
}

}  // namespace

void _serverWorker_broker(zsock_t* pipe, void* argument) {
  Broker broker{static_cast<aServer*>(argument), {}, {}, 0};
  aServer* server = broker.server;
  aDebug_Print(aDEBUG_SERVER, "broker create\n");
  enum Source { kPipe, kSync, kFrontend, kStream, kBeacon };
  zmq_pollitem_t sources[] = {{zsock_resolve(pipe), 0, ZMQ_POLLIN, 0},
                              {zsock_resolve(server->syncPair.bound), 0, ZMQ_POLLIN, 0},
                              {zsock_resolve(server->frontend), 0, ZMQ_POLLIN, 0},
                              {zsock_resolve(server->streamPair.bound), 0, ZMQ_POLLIN, 0},
                              {server->responderIsBeacon ? zsock_resolve(server->responder) : nullptr, 0, ZMQ_POLLIN, 0}};
  const int count = server->responderIsBeacon ? 5 : 4;
  zsock_signal(pipe, 0);
  for (;;) {
    if (zmq_poll(sources, count, kPollMs) < 0) {
      // A signal handled on this thread only interrupts the wait; the broker
      // ends when its owner says so, or when ZeroMQ itself is gone.
      if (zmq_errno() == EINTR) continue;
      aDebug_Print(aDEBUG_SERVER, "pre exit 2\n");
      break;
    }
    // One message from each source that has one, in turn: a flood on one
    // (clients' frames) never keeps the others (replies, stream batches,
    // discovery) waiting for more than a round.
    const auto ready = [&](Source source) { return (sources[source].revents & ZMQ_POLLIN) != 0; };
    if (ready(kSync)) _serverWorker_broker_sync(broker);
    if (ready(kFrontend)) _serverWorker_broker_frontend(broker);
    if (ready(kStream)) _serverWorker_broker_streaming(broker);
    if (count > kBeacon && ready(kBeacon)) _serverWorker_broker_beacon(server, &broker.publishingSince);
    if (ready(kPipe) && !_serverWorker_broker_pipe(broker, pipe)) break;
    _silenceBeacon(server, &broker.publishingSince);
  }
  aDebug_Print(aDEBUG_SERVER, "broker task exit\n");
}
