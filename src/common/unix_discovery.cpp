// Discovery over the local network: the legacy multicast request that
// networked modules answer, and the machine's IPv4 interfaces.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "common/aByteOrder.h"
#include "common/aDebug.h"
#include "common/discover.h"
#include "common/discovery_run.h"

namespace {

// Compared with sin_addr.s_addr exactly as the interface list stores it, with no byte-order
// conversion on either side.
constexpr uint32_t kLoopback = 0x0100007F;
constexpr uint16_t kRequestPort = 9888;
constexpr uint16_t kReplyPort = 9889;
constexpr const char* kRequestGroup = "232.2.2.2";
// Requests and replies both use buffers of this size. A reply carries a model byte at kModelOffset
// only when more than 12 bytes arrived.
constexpr size_t kMessageSize = 16;
constexpr size_t kModelOffset = 12;

// A descriptor that closes itself.
class Socket {
 public:
  // Every socket, sender or listener, gets SO_REUSEADDR. If socket() fails, fd_ stays negative:
  // valid() reports it and the destructor skips the close.
  Socket() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP)) {
    const int reuse = 1;
    if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  }
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Binds to the reply port on every local address and sets a 2-second receive time-out, which is
// what ends the receive loop after the last reply. Returns false when the socket is invalid or
// either call fails.
bool openListener(Socket& listener) {
  if (!listener.valid()) return false;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(kReplyPort);
  const timeval timeout{2, 0};
  return bind(listener.fd(), reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 &&
         setsockopt(listener.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0;
}

// Sends one request to the multicast group's request port, leaving through the interface with the
// given address (network order, as taken from the interface list); 0 lets the system choose. The
// request is 16 bytes: a first byte of 1, then zeros. Returns true only when the whole datagram
// went out.
bool sendRequest(uint32_t interfaceAddress) {
  Socket sender;
  if (!sender.valid()) return false;
  in_addr outgoing{};
  outgoing.s_addr = interfaceAddress;
  if (setsockopt(sender.fd(), IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof outgoing) != 0) return false;
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(kRequestPort);
  inet_pton(AF_INET, kRequestGroup, &group.sin_addr);
  uint8_t request[kMessageSize] = {1};
  return sendto(sender.fd(), request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&group), sizeof group) ==
         static_cast<ssize_t>(sizeof request);
}

// Sends one request from every usable interface; false when none went out.
bool sendRequests() {
  ifaddrs* list = nullptr;
  // When the interface list can't be read, one request still goes out on the system's default
  // interface.
  if (getifaddrs(&list) != 0) return sendRequest(0);
  bool sent = false;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    const uint32_t address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
    // Unassigned and loopback addresses are skipped. A request that fails on one interface does
    // not stop the others.
    if (address == 0 || address == kLoopback) continue;
    if (sendRequest(address)) sent = true;
  }
  freeifaddrs(list);
  return sent;
}

}  // namespace

// Needs at least 8 bytes. Byte 1 is the module address, which also serves as the router address.
// Bytes 2–3 are the little-endian port. Bytes 4–7 are the little-endian serial number, which also
// serves as the router serial. The sender's address becomes the link address, and the model is
// 0xFF unless the reply is longer than 12 bytes.
bool aDiscovery_DecodeLegacyReply(const uint8_t* reply, size_t length, uint32_t sender, linkSpec* spec) {
  if (reply == nullptr || spec == nullptr || length < 8) return false;
  *spec = linkSpec{};
  spec->type = TCPIP;
  spec->moduleAddress = reply[1];
  spec->routerAddress = reply[1];
  spec->ipPort = aByteOrder_GetLE16(reply + 2);
  spec->serialNumber = aByteOrder_GetLE32(reply + 4);
  spec->routerSerialNumber = spec->serialNumber;
  spec->model = length > kModelOffset ? reply[kModelOffset] : 0xFF;
  spec->ipAddress = sender;
  return true;
}

// Returns the run's count, or 0 when the listener could not be set up or no request went out. The
// listener is bound before any request is sent, so replies that arrive at once still find it.
uint8_t aDiscovery_EnumerateLegacyTCPIP(aDiscoveryCallback callback, void* reference) {
  // Modules answer to one fixed port, where only one of several listeners
  // would get each reply: the threads of a process (a fleet's modules) take
  // turns. A run that finds its module ends at its reply, so turns are short.
  static std::mutex oneRunAtATime;
  const std::lock_guard<std::mutex> turn(oneRunAtATime);
  DiscoveryRun run(callback, reference);
  Socket listener;
  if (!openListener(listener) || !sendRequests()) return 0;
  // Runs until the run reports stopped or a receive fails. Each reply is decoded, checked for a
  // repeated serial number, then offered.
  while (!run.stopped()) {
    uint8_t reply[kMessageSize];
    reply[kModelOffset] = 0xFF;
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t got =
        recvfrom(listener.fd(), reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (got < 0) break;  // the time-out after the last reply
    linkSpec spec{};
    // Replies shorter than 8 bytes are dropped. Requests leave from every interface, so one module
    // may answer more than once, and repeated serial numbers are skipped.
    if (!aDiscovery_DecodeLegacyReply(reply, static_cast<size_t>(got), from.sin_addr.s_addr, &spec)) continue;
    if (run.seen(spec.serialNumber)) continue;
    run.offer(spec);
  }
  return run.count();
}

// Fills at most `capacity` addresses, in network order as the interface list holds them, loopback
// included, and logs each one. Returns 0 for a null buffer, zero capacity or an unreadable list.
size_t aDiscovery_GetIPv4Interfaces(uint32_t* addresses, size_t capacity) {
  if (addresses == nullptr || capacity == 0) return 0;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  size_t count = 0;
  for (const ifaddrs* entry = list; entry != nullptr && count < capacity; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    addresses[count++] = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
    char text[16];
    aDiscovery_ConvertIPv4Interface(addresses[count - 1], text, sizeof text);
    aDebug_Print(aDEBUG_DISCOVERY, "New Interface: %s\n", text);
  }
  freeifaddrs(list);
  aDebug_Print(aDEBUG_DISCOVERY, "aDiscovery_GetIPv4Interfaces count: %d\n", static_cast<int>(count));
  return count;
}

size_t aDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, size_t size) {
  if (buffer == nullptr || size < INET_ADDRSTRLEN) return 0;
  memset(buffer, 0, size);
  in_addr value{};
  value.s_addr = address;
  if (inet_ntop(AF_INET, &value, buffer, static_cast<socklen_t>(size)) == nullptr) return 0;
  return strlen(buffer);
}
