/*
 * Runs the host link of one simulated module. The constructor builds the module, its sub-modules
 * and one transport per configured transport, and the transports hand host bytes to received().
 * Each connection's assembler turns those bytes into packets, and handle() answers link-level
 * packets itself and passes the rest to the addressed module. Replies to the host go through
 * reply(), where the fault switches act. watch() tells the poller when to wake, and tick() then
 * sends heartbeats, flood bytes and the modules' own packets and flushes every connection.
 */
#include "ModuleLink.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "PtyTransport.h"
#include "TcpTransport.h"
#include "UsbTransport.h"

namespace wfsim {

namespace {
constexpr uint8_t kGarbageByte = 0xFF;  // odd: no host takes it for a packet's start
constexpr size_t kEmissionBatch = 64;  // packets of its own per write, about 1.2 KB of samples

// Formats a byte as "0x" and two upper-case hex digits, so 10 becomes "0x0A"; the buffer holds
// those four characters and the terminator.
std::string _hex(uint8_t value) {
  char text[8];
  snprintf(text, sizeof text, "0x%02X", value);
  return text;
}
}  // namespace

// The own module must go in first because module() returns modules_.front(). A TCP transport is
// built before its discovery responder so the responder can be given its port, and any kind other
// than TCP or USB gets a pseudo-terminal.
ModuleLink::ModuleLink(const ModuleConfig& config, PacketLog& log) : log_(log) {
  modules_.push_back(std::make_unique<SimModule>(config));
  for (const ModuleConfig& sub : config.submodules) modules_.push_back(std::make_unique<SimModule>(sub));
  for (const TransportConfig& transport : config.transports) {
    if (transport.kind == TransportConfig::Kind::Tcp) {
      auto tcp = std::make_unique<TcpTransport>(transport, module().serialText(), *this);
      if (DiscoveryResponder::wanted(transport)) {
        responders_.push_back(std::make_unique<DiscoveryResponder>(transport, tcp->port(), config, log));
      }
      transports_.push_back(std::move(tcp));
    } else if (transport.kind == TransportConfig::Kind::Usb) {
      transports_.push_back(std::make_unique<UsbTransport>(transport, config, *this));
    } else {
      transports_.push_back(std::make_unique<PtyTransport>(transport, module().serialText(), *this));
    }
  }
  nextHeartbeatMs_ = nowMs() + config.heartbeat.intervalMs;
}

ModuleLink::~ModuleLink() = default;

std::vector<std::string> ModuleLink::readyLines() const {
  std::vector<std::string> lines;
  for (const std::unique_ptr<Transport>& transport : transports_) lines.push_back(transport->readyLine());
  return lines;
}

// Modules are asked for their next emission time only while emissionRoom() allows sending, so a
// connection that is still busy does not keep waking the loop for packets that could not go out.
void ModuleLink::watch(Poller& poller) {
  for (const std::unique_ptr<Transport>& transport : transports_) {
    transport->watch(poller);
    if (Connection* connection = transport->connection()) {
      if (std::optional<uint64_t> due = connection->nextDue()) poller.wakeAt(*due);
    }
  }
  for (const std::unique_ptr<DiscoveryResponder>& responder : responders_) responder->watch(poller);
  if (module().config().heartbeat.intervalMs > 0) poller.wakeAt(nextHeartbeatMs_);
  if (floodIntervalMs_ > 0) poller.wakeAt(nextFloodMs_);
  if (emissionRoom() > 0) {
    const uint64_t now = nowMs();
    for (const std::unique_ptr<SimModule>& sim : modules_) {
      if (std::optional<uint64_t> due = sim->nextDue(now)) poller.wakeAt(*due);
    }
  }
}

void ModuleLink::tick(uint64_t now) {
  unsigned interval = module().config().heartbeat.intervalMs;
  if (interval > 0 && now >= nextHeartbeatMs_) {
    const std::vector<uint8_t>& values = module().config().heartbeat.values;
    // The cycle index advances only when some host got the heartbeat, so no value is skipped while
    // nobody listens.
    if (heartbeat(values[nextHeartbeatValue_ % values.size()])) ++nextHeartbeatValue_;
    // A late loop does not make up for lost time with a burst.
    nextHeartbeatMs_ = std::max(nextHeartbeatMs_ + interval, now + 1);
  }
  if (floodIntervalMs_ > 0 && now >= nextFloodMs_) {
    for (const std::unique_ptr<Transport>& transport : transports_) {
      Connection* connection = transport->connection();
      // A round the transport has not carried yet holds the next one back, as
      // a wire would: replies wait behind one round at most.
      if (connection == nullptr || !connection->live || connection->blocked()) continue;
      log_.raw(module().serialText(), transport->kind(), PacketLog::Direction::Sent, floodBytes_);
      send(*transport, *connection, floodBytes_, now);
    }
    nextFloodMs_ = std::max(nextFloodMs_ + floodIntervalMs_, now + 1);
  }
  // Own packets go after heartbeats and flood bytes; the flush then sends any delayed replies that
  // have come due.
  emitOwnPackets(now);
  for (const std::unique_ptr<Transport>& transport : transports_) {
    if (Connection* connection = transport->connection()) {
      if (!connection->flush(now)) note(*transport, "write failed: host gone");
    }
  }
}

// An explicit value is sent without moving the cycle; with none, the next cycle value goes, and
// the cycle advances only if a host received it.
bool ModuleLink::sendHeartbeat(std::optional<uint8_t> value) {
  if (value) return heartbeat(*value);
  const std::vector<uint8_t>& values = module().config().heartbeat.values;
  if (!heartbeat(values[nextHeartbeatValue_ % values.size()])) return false;
  ++nextHeartbeatValue_;
  return true;
}

// Every live connection gets the same packet, and the value is recorded once per call, not once
// per connection.
bool ModuleLink::heartbeat(uint8_t value) {
  Packet packet{module().address(), {kCmdHeartbeat, value}};
  bool sent = false;
  for (const std::unique_ptr<Transport>& transport : transports_) {
    Connection* connection = transport->connection();
    if (connection == nullptr || !connection->live) continue;
    log_.packet(module().serialText(), transport->kind(), PacketLog::Direction::Sent, packet);
    ++stats_.packetsOut;
    send(*transport, *connection, packet.wire(), nowMs());
    sent = true;
  }
  if (sent) stats_.heartbeatsSent.push_back(value);
  return sent;
}

// One live connection still holding queued or delayed bytes makes the room 0 for all of them,
// since emitted packets go to every live connection together; with no live connection the room is
// also 0.
size_t ModuleLink::emissionRoom() {
  bool listened = false;
  for (const std::unique_ptr<Transport>& transport : transports_) {
    Connection* connection = transport->connection();
    if (connection == nullptr || !connection->live) continue;
    if (connection->blocked() || connection->nextDue()) return 0;
    listened = true;
  }
  return listened ? kEmissionBatch : 0;
}

void ModuleLink::emitOwnPackets(uint64_t now) {
  const size_t room = emissionRoom();
  if (room == 0) return;
  std::vector<Packet> packets;
  // Each module gets the room the earlier ones left: with 64 and the first emitting 40, the second
  // may emit 24; std::min keeps the subtraction from wrapping if a module emits more than offered.
  for (const std::unique_ptr<SimModule>& sim : modules_) sim->emit(now, room - std::min(room, packets.size()), packets);
  if (packets.empty()) return;
  for (const std::unique_ptr<Transport>& transport : transports_) {
    Connection* connection = transport->connection();
    if (connection == nullptr || !connection->live) continue;
    std::vector<uint8_t> bytes;
    for (const Packet& packet : packets) {
      log_.packet(module().serialText(), transport->kind(), PacketLog::Direction::Sent, packet);
      const std::vector<uint8_t> wire = packet.wire();
      bytes.insert(bytes.end(), wire.begin(), wire.end());
    }
    stats_.packetsOut += static_cast<unsigned>(packets.size());
    send(*transport, *connection, bytes, now);
  }
}

bool ModuleLink::inject(const std::vector<uint8_t>& bytes) {
  bool sent = false;
  for (const std::unique_ptr<Transport>& transport : transports_) {
    Connection* connection = transport->connection();
    if (connection == nullptr || !connection->live) continue;
    log_.note(module().serialText(), transport->kind(), "injecting");
    log_.raw(module().serialText(), transport->kind(), PacketLog::Direction::Sent, bytes);
    send(*transport, *connection, bytes, nowMs());
    sent = true;
  }
  return sent;
}

// Setting the next time to now makes the first burst go on the next tick; with an interval of 0
// the bytes stay stored, but tick() and watch() ignore them.
void ModuleLink::flood(const std::vector<uint8_t>& bytes, unsigned intervalMs) {
  floodBytes_ = bytes;
  floodIntervalMs_ = intervalMs;
  nextFloodMs_ = nowMs();
  log_.note(module().serialText(), "link", intervalMs > 0 ? "flooding every " + std::to_string(intervalMs) + " ms"
                                                          : "flood stopped");
}

// disconnect() is called on every transport; the short-circuit only skips the connection check
// once one was found.
bool ModuleLink::disconnect() {
  bool any = false;
  for (const std::unique_ptr<Transport>& transport : transports_) {
    any = any || transport->connection() != nullptr;
    transport->disconnect();
  }
  return any;
}

void ModuleLink::received(Transport& transport, Connection& connection, const uint8_t* bytes, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    const PacketAssembler::Result result = connection.assembler.add(bytes[i]);
    if (result.discardedCount > 0) {
      stats_.discardedBytes += static_cast<unsigned>(result.discardedCount);
      log_.raw(module().serialText(), transport.kind(), PacketLog::Direction::Received,
               {result.discarded.begin(), result.discarded.begin() + result.discardedCount});
    }
    if (result.packet != nullptr) {
      ++stats_.packetsIn;
      log_.packet(module().serialText(), transport.kind(), PacketLog::Direction::Received, *result.packet);
      // A module that leaves its link takes the connection, and the bytes
      // still unread on it, along.
      if (!handle(transport, connection, *result.packet)) return;
    }
  }
}

void ModuleLink::note(Transport& transport, const std::string& text) {
  log_.note(module().serialText(), transport.kind(), text);
}

SimModule* ModuleLink::moduleAt(uint8_t address) {
  for (const std::unique_ptr<SimModule>& module : modules_) {
    if (module->address() == address) return module.get();
  }
  return nullptr;
}

// Checks run in this order: address query, force route, module lookup, heartbeat answer, then the
// module itself, so a heartbeat answer for an address with no module counts as unhandled.
bool ModuleLink::handle(Transport& transport, Connection& connection, const Packet& packet) {
  if (gone_) return true;  // a module that never came back answers nothing
  if (packet.address == kAddressQuery) {
    ++stats_.addressQueries;
    // The answer carries the own module's address with no data, whichever module sits behind the
    // link.
    reply(transport, connection, Packet{module().address(), {}});
    return true;
  }
  if (packet.address == kForceRoute && packet.data.size() == 1) {
    stats_.forceRoutes.push_back(packet.data[0]);
    note(transport, "force-route " + std::to_string(packet.data[0]));
    return true;
  }
  SimModule* target = moduleAt(packet.address);
  if (target == nullptr) {
    ++stats_.unhandled;
    note(transport, "no module at address " + _hex(packet.address));
    return true;
  }
  if (packet.data.size() == 2 && packet.data[0] == kCmdHeartbeat) {
    stats_.heartbeatAnswers.push_back(packet.data[1]);
    return true;
  }
  std::vector<Packet> replies;
  // Notes are logged and cleared whether or not the module took the packet, so they never carry
  // over to the next request.
  const bool taken = target->handle(packet, replies);
  for (const std::string& text : target->journal().notes) log_.note(target->serialText(), transport.kind(), text);
  target->journal().notes.clear();
  if (!taken) {
    ++stats_.unhandled;
    note(transport, "unhandled packet for " + target->serialText());
    return true;
  }
  ++stats_.answered;
  // Reset to zero on reading, so the lateness delays only this request's replies.
  const unsigned lateMs = std::exchange(target->journal().lateMs, 0u);
  for (const Packet& answer : replies) reply(transport, connection, answer, lateMs);
  // Only a module with the link of its own takes the link along when it
  // leaves; behind a router the router's link stays.
  std::optional<LinkLeave> leave = std::exchange(target->journal().leave, std::nullopt);
  if (!leave || target != &module()) return true;
  this->leave(*leave);
  return false;
}

// gone_ is set only for a leave that does not return; a returning leave clears it.
void ModuleLink::leave(const LinkLeave& how) {
  log_.note(module().serialText(), "link", how.returns ? "module leaves its link" : "module leaves for good");
  gone_ = !how.returns;
  for (const std::unique_ptr<Transport>& transport : transports_) transport->leave(how);
}

void ModuleLink::reply(Transport& transport, Connection& connection, const Packet& packet, unsigned lateMs) {
  const std::string& who = module().serialText();
  // A drop swallows the whole reply and uses up one count, while the garbage and out-of-step
  // counts wait for the next reply that is sent.
  if (faults_.drop > 0) {
    --faults_.drop;
    ++stats_.dropped;
    log_.note(who, transport.kind(), "reply dropped");
    return;
  }
  // The standing delay and the module's lateness add: 50 ms in faults plus 20 ms late puts the
  // reply 70 ms ahead.
  const unsigned delayMs = faults_.delayMs + lateMs;
  uint64_t due = nowMs() + delayMs;
  if (delayMs > 0) log_.note(who, transport.kind(), "reply delayed " + std::to_string(delayMs) + " ms");
  // Garbage comes first, then the address copies: garbage 2 and outOfStep 1 at address 0x21 give
  // FF FF 21 ahead of the packet, sent with the same due time; both counts last for one reply.
  std::vector<uint8_t> spoil(faults_.garbage, kGarbageByte);
  spoil.insert(spoil.end(), faults_.outOfStep, module().address());
  faults_.garbage = 0;
  faults_.outOfStep = 0;
  if (!spoil.empty()) {
    log_.raw(who, transport.kind(), PacketLog::Direction::Sent, spoil);
    send(transport, connection, spoil, due);
  }
  log_.packet(who, transport.kind(), PacketLog::Direction::Sent, packet);
  ++stats_.packetsOut;
  send(transport, connection, packet.wire(), due);
}

// A flush is tried right after queuing, and tick() flushes again on every pass, which is where
// bytes due later go out.
void ModuleLink::send(Transport& transport, Connection& connection, const std::vector<uint8_t>& bytes, uint64_t due) {
  connection.send(bytes, due);
  if (!connection.flush(nowMs())) note(transport, "write failed: host gone");
}

}  // namespace wfsim
