/*
 * Answers the multicast discovery request on behalf of one simulated module reachable over TCP.
 * The constructor fills a fixed reply with the module's address, TCP port, serial and model, and
 * joins the request group on the chosen interfaces. It also binds a second socket to the listen
 * address for sending. watch then hands the receiving socket to a Poller, whose callback drains
 * every waiting request and answers each sender on the reply port. Setup failures throw
 * std::runtime_error after closing any socket already opened.
 */
#include "DiscoveryResponder.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "common/aByteOrder.h"

namespace wfsim {

namespace {

// Requests are sent to the group on this port; replies go to the requester's address on
// kReplyPort.
constexpr uint16_t kRequestPort = 9888;
constexpr uint16_t kReplyPort = 9889;
constexpr const char* kGroup = "232.2.2.2";
constexpr size_t kMessageSize = 16;
constexpr uint8_t kRequestMarker = 1;

// Reads errno immediately, so it must be built right after the failing call, before anything else
// can change errno.
std::runtime_error _failure(const std::string& what) {
  return std::runtime_error("discovery: " + what + ": " + strerror(errno));
}

in_addr _address(const std::string& text) {
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) {
    throw std::runtime_error("discovery: not an IPv4 address: " + text);
  }
  return address;
}

std::string _text(in_addr address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

bool _loopback(in_addr address) { return (ntohl(address.s_addr) >> 24) == IN_LOOPBACKNET; }

// The interfaces on which the request is heard.
std::vector<in_addr> _interfaces(const TransportConfig& transport) {
  if (!transport.discoveryInterface.empty()) return {_address(transport.discoveryInterface)};
  const in_addr listen = _address(transport.address);
  if (listen.s_addr != htonl(INADDR_ANY)) return {listen};
  std::vector<in_addr> found;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) throw _failure("cannot list the interfaces");
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    const in_addr address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
    if (!_loopback(address)) found.push_back(address);
  }
  freeifaddrs(list);
  return found;
}

int _udpSocket() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) throw _failure("socket");
  return fd;
}

}  // namespace

bool DiscoveryResponder::wanted(const TransportConfig& transport) {
  // Discovery stays off unless it is enabled and there is somewhere outside loopback to hear it.
  // When no interface is given, an invalid listen address throws here.
  return transport.discovery && (!transport.discoveryInterface.empty() || !_loopback(_address(transport.address)));
}

DiscoveryResponder::DiscoveryResponder(const TransportConfig& transport, uint16_t tcpPort, const ModuleConfig& module,
                                       PacketLog& log)
    : log_(log), serialText_(module.serialText()), listenAddress_(transport.address) {
  // Bytes 1, 2-3, 4-7 and 12 are filled here, with the multi-byte values little-endian.
  reply_[1] = module.address;
  aByteOrder_PutLE16(reply_ + 2, tcpPort);
  aByteOrder_PutLE32(reply_ + 4, module.serial);
  reply_[12] = static_cast<uint8_t>(module.model);

  // Computed before the try, so a failure here leaves no socket to close.
  const std::vector<in_addr> interfaces = _interfaces(transport);
  try {
    socket_ = _udpSocket();
    // Every simulated module on the machine listens on the same request port.
    const int on = 1;
    const int off = 0;
    setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Hear the group only on the interfaces joined here, not wherever another socket joined it.
    setsockopt(socket_, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(kRequestPort);
    // Binding to the group address rather than to any address keeps this socket from receiving
    // other datagrams sent to the request port.
    local.sin_addr = _address(kGroup);
    if (bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) throw _failure("bind to port 9888");
    std::string joined;
    // The whole responder fails on the first interface that refuses to join.
    for (const in_addr& interface : interfaces) {
      ip_mreq membership{};
      membership.imr_multiaddr = local.sin_addr;
      membership.imr_interface = interface;
      if (setsockopt(socket_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
        throw _failure("cannot join " + std::string(kGroup) + " on " + _text(interface));
      }
      joined += (joined.empty() ? "" : ",") + _text(interface);
    }
    // Answers leave from the listen address, which the host takes as the module's.
    sender_ = _udpSocket();
    sockaddr_in source{};
    source.sin_family = AF_INET;
    // The port stays 0, so the kernel picks the source port; only the source address matters to
    // the host.
    source.sin_addr = _address(transport.address);
    if (bind(sender_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      throw _failure("bind to " + transport.address);
    }
    note("discovery on " + (joined.empty() ? std::string("no interface") : joined));
  } catch (...) {
    if (socket_ >= 0) close(socket_);
    if (sender_ >= 0) close(sender_);
    throw;
  }
}

DiscoveryResponder::~DiscoveryResponder() {
  close(socket_);
  close(sender_);
}

void DiscoveryResponder::watch(Poller& poller) {
  poller.add(socket_, POLLIN, [this](short) { readable(); });
}

void DiscoveryResponder::readable() {
  // Several requests may wait; take them all (the socket does not block).
  for (;;) {
    // One spare byte makes an oversized datagram arrive as 17 bytes instead of being cut to a
    // valid-looking 16.
    uint8_t request[kMessageSize + 1];
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t got = recvfrom(socket_, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    // The non-blocking socket returns -1 once drained; any other receive error also ends this
    // round.
    if (got < 0) return;
    const std::string requester = _text(from.sin_addr);
    if (static_cast<size_t>(got) != kMessageSize || request[0] != kRequestMarker) {
      note("discovery: ignored " + std::to_string(got) + " bytes from " + requester);
      continue;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kReplyPort);
    // Replies go to the requester's address but on the fixed reply port, not the port the request
    // came from.
    to.sin_addr = from.sin_addr;
    const bool sent = sendto(sender_, reply_, sizeof reply_, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                      static_cast<ssize_t>(sizeof reply_);
    note("discovery request from " + requester + (sent ? " answered from " + listenAddress_
                                                        : " not answered: " + std::string(strerror(errno))));
  }
}

void DiscoveryResponder::note(const std::string& text) { log_.note(serialText_, "udp", text); }

}  // namespace wfsim
