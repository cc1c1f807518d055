// The link server's sync worker: puts each client request on the shared USB
// link and collects the module's reply, one request at a time, so requests of
// all clients are serialised on the module. Every request that expects a reply
// is answered to the broker with one message: the command frame, then the
// reply packets.
#include <algorithm>
#include <memory>
#include <vector>

#include "common/aDebug.h"
#include "common/aServerFrames.h"
#include "common/aServerRecord.h"
#include "common/aTime.h"

namespace {

constexpr int kPollMs = 1000;
// As long as the longest reply wait of the object layer's callers (a long
// byte string's), so that the server never gives up on a reply its caller
// still waits for.
constexpr unsigned long kReplyWaitMs = 4000;
constexpr unsigned long kWaitSliceMs = 100;  // so that a stopping server is not held up

using PacketPtr = std::unique_ptr<aPacket, aPacketDeleter>;

// The module's next answer to `request` within kReplyWaitMs, or null (also
// when the server stops). Anything else that arrives meanwhile (an answer to
// a request given up on earlier) belongs to nobody: dropped and counted.
PacketPtr _awaitReply(aServer* server, const aPacket& request) {
  const uint64_t deadline = aTime_GetMSTicks() + kReplyWaitMs;
  for (uint64_t now = aTime_GetMSTicks(); now < deadline && !server->stopping; now = aTime_GetMSTicks()) {
    PacketPtr packet(aLink_AwaitPacket(server->usbLink, std::min<unsigned long>(kWaitSliceMs, deadline - now)));
    if (packet == nullptr) continue;
    if (_isReplyTo(packet.get(), &request)) return packet;
    ++server->lateReplies;
    _printWFPacket(packet.get());
    aDebug_Print(aDEBUG_SERVER, "late reply dropped\n");
  }
  return nullptr;
}

void _sendDropped(aServer* server) {
  aDebug_Print(aDEBUG_SERVER, "DROPPED PACKET!\n");
  const uint8_t command[kServerCommandSize] = {SERVER_CMD_DROPPED_PACKET, 0, 0};
  if (!aZeroMQ_SendFrame(server->syncPair.connected, command, sizeof command, 1))
    aDebug_Print(aDEBUG_SERVER, "Failed to SEND SERVER_CMD_DROPPED_PACKET!\n");
}

void _sendReplies(aServer* server, const std::vector<PacketPtr>& replies) {
  const uint8_t command[kServerCommandSize] = {SERVER_CMD_INCOMING_PACKETS, static_cast<uint8_t>(replies.size() >> 8),
                                               static_cast<uint8_t>(replies.size())};
  zmsg_t* message = zmsg_new();
  zmsg_addmem(message, command, sizeof command);
  for (const PacketPtr& reply : replies) {
    uint8_t frame[aPACKET_MAXWIRE];
    zmsg_addmem(message, frame, aServerFrame_FromPacket(reply.get(), frame));
  }
  if (zmsg_send(&message, server->syncPair.connected) != 0) {
    aDebug_Print(aDEBUG_SERVER, "Failed to SEND SERVER_CMD_INCOMING_PACKETS\n");
    zmsg_destroy(&message);
  }
}

// One request: its packets go out back to back; the module's answer to the last one is collected.
void _serverWorker_syncCommands_syncBackend(aServer* server) {
  zmsg_t* message = zmsg_recv(server->syncPair.connected);
  if (message == nullptr) return;
  std::vector<aPacket> packets;
  for (zframe_t* frame = zmsg_first(message); frame != nullptr; frame = zmsg_next(message)) {
    aPacket packet{};
    if (!aServerFrame_ToPacket(zframe_data(frame), zframe_size(frame), &packet)) {
      aDebug_Print(aDEBUG_SERVER, "bad-packet\n");
      packets.clear();
      break;
    }
    packets.push_back(packet);
  }
  zmsg_destroy(&message);
  if (packets.empty()) return;
  const bool replyExpected = _isResponseRequired(&packets.back());
  // A late answer to an earlier request must not pass for this one's.
  if (replyExpected) aLink_DrainPackets(server->usbLink, nullptr, nullptr);
  for (const aPacket& packet : packets) {
    const aErr put = aLink_PutPacket(server->usbLink, &packet);
    if (put != aErrNone) {
      _printWFPacket(&packet);
      aDebug_Print(aDEBUG_SERVER, "Failed to PUT packet: err: %d\n", put);
      if (replyExpected) _sendDropped(server);
      return;
    }
  }
  if (!replyExpected) {
    aDebug_Print(aDEBUG_SERVER, "don't wait on this packet\n");
    return;
  }
  std::vector<PacketPtr> replies;
  for (PacketPtr reply = _awaitReply(server, packets.back()); reply != nullptr;) {
    const bool more = _doesPacketContinue(reply.get());
    replies.push_back(std::move(reply));
    if (!more) break;
    reply = _awaitReply(server, packets.back());
  }
  if (replies.empty()) {
    _sendDropped(server);
    _printWFPacket(&packets.back());
    aDebug_Print(aDEBUG_SERVER, "Failed to AWAIT packet\n");
    return;
  }
  _sendReplies(server, replies);
}

}  // namespace

void _serverWorker_syncCommands(zsock_t* pipe, void* argument) {
  auto* server = static_cast<aServer*>(argument);
  aDebug_Print(aDEBUG_SERVER, "sync task start\n");
  zpoller_t* poller = zpoller_new(pipe, server->syncPair.connected, nullptr);
  if (poller != nullptr) zpoller_set_nonstop(poller, true);
  zsock_signal(pipe, 0);
  while (poller != nullptr) {
    void* which = zpoller_wait(poller, kPollMs);
    if (which == pipe) break;
    if (which == server->syncPair.connected) _serverWorker_syncCommands_syncBackend(server);
  }
  zpoller_destroy(&poller);
  aDebug_Print(aDEBUG_SERVER, "sync task exit\n");
}
