/*
 * Presents a simulated module as a device on the virtual USB bus by joining the two ends of a
 * nonblocking Unix socket pair. The module's Connection owns one end and the bus reads and writes
 * the other. Bytes sent to the bulk OUT endpoint are written into the bus end and surface on the
 * module end, where moduleReadable hands them to the link side. Bytes the module writes come out
 * of the bus end, and pull buffers them in a bounded IN queue that bulkIn drains. open runs at
 * construction and again on every detach, so each attachment starts with a new pair and an empty
 * queue.
 */
#include "UsbTransport.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace wfsim {

namespace {

constexpr uint16_t kVendor = 0x24FF;
constexpr uint8_t kVendorClass = 0xFF;
constexpr uint8_t kVendorSubClass = 0x88;
constexpr uint8_t kVendorProtocol = 0x10;
constexpr uint8_t kInEndpoint = 0x81;
constexpr uint8_t kOutEndpoint = 0x02;
// What a module holds for a host that does not read; the module waits beyond it.
constexpr size_t kMaxInQueue = 64 * 1024;

// Accepts only a JSON integer from low to 65535; for packet_size low is 1, so 0 or 70000 throws
// ConfigError naming the field.
uint16_t _u16(const nlohmann::json& value, const std::string& field, uint16_t low) {
  if (!value.is_number_integer() || value.get<int64_t>() < low || value.get<int64_t>() > 0xFFFF) {
    throw ConfigError(field + ": expected an integer from " + std::to_string(low) + " to 65535");
  }
  return static_cast<uint16_t>(value.get<int64_t>());
}

}  // namespace

UsbTransport::UsbTransport(const TransportConfig& config, const ModuleConfig& module, LinkSide& link)
    : link_(link), name_(module.serialText()) {
  const nlohmann::json& raw = config.raw;
  const std::string field = "usb transport of " + name_;
  identity_.kind = vbus::DeviceKind::Usb;
  identity_.vendor = raw.contains("vendor") ? _u16(raw["vendor"], field + ".vendor", 0) : kVendor;
  // A module's model is the low byte of its product ID.
  identity_.product = raw.contains("product") ? _u16(raw["product"], field + ".product", 0)
                                              : static_cast<uint16_t>(module.model & 0xFF);
  identity_.serial = name_;
  if (raw.contains("serial_string")) {
    // 126 is the most a USB string descriptor holds: its one-byte length leaves 253 bytes after
    // the two-byte header, room for 126 UTF-16 code units.
    if (!raw["serial_string"].is_string() || raw["serial_string"].get<std::string>().size() > 126) {
      throw ConfigError(field + ".serial_string: expected a text of up to 126 characters");
    }
    identity_.serial = raw["serial_string"].get<std::string>();
  }
  uint16_t packetSize = raw.contains("packet_size") ? _u16(raw["packet_size"], field + ".packet_size", 1) : 512;
  BusSetting vendorInterface{0, 0, kVendorClass, kVendorSubClass, kVendorProtocol, {}};
  // Attributes 0x02 mark both endpoints as bulk; they share one maximum packet size.
  vendorInterface.endpoints.push_back({kInEndpoint, 0x02, packetSize});
  vendorInterface.endpoints.push_back({kOutEndpoint, 0x02, packetSize});
  identity_.settings.push_back(vendorInterface);
  open();
}

UsbTransport::~UsbTransport() {
  connection_.reset();
  if (busEnd_ >= 0) close(busEnd_);
}

void UsbTransport::open() {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
    throw std::runtime_error(std::string("usb: socketpair: ") + strerror(errno));
  }
  connection_ = std::make_unique<Connection>(pair[0]);
  if (busEnd_ >= 0) close(busEnd_);
  busEnd_ = pair[1];
  inQueue_.clear();
}

std::string UsbTransport::readyLine() const {
  char ids[16];
  snprintf(ids, sizeof ids, "%04X:%04X", identity_.vendor, identity_.product);
  return "usb " + name_ + " " + ids;
}

void UsbTransport::watch(Poller& poller) {
  short events = POLLIN;
  // POLLOUT is asked for only while the connection has output backed up.
  if (connection_->blocked()) events |= POLLOUT;
  poller.add(connection_->fd(), events, [this](short revents) { moduleReadable(revents); });
  // The bus end is read when the bus asks for IN data; only wake up for it.
  if (inQueue_.size() < kMaxInQueue) poller.add(busEnd_, POLLIN, [this](short) { pull(); });
}

void UsbTransport::moduleReadable(short revents) {
  if ((revents & POLLIN) == 0) return;
  uint8_t buffer[4096];
  ssize_t n = connection_->receive(buffer, sizeof buffer);
  if (n > 0) link_.received(*this, *connection_, buffer, static_cast<size_t>(n));
}

void UsbTransport::pull() const {
  uint8_t buffer[4096];
  while (inQueue_.size() < kMaxInQueue) {
    // Each read is limited to the room left, so the queue never grows past kMaxInQueue; a
    // nonblocking read that finds nothing returns -1 and ends the loop.
    ssize_t n = read(busEnd_, buffer, std::min(sizeof buffer, kMaxInQueue - inQueue_.size()));
    if (n <= 0) return;
    inQueue_.insert(inQueue_.end(), buffer, buffer + n);
  }
}

size_t UsbTransport::bulkOut(const uint8_t* data, size_t length) {
  // The write is nonblocking: when the socket buffer is full it takes part of the data or none,
  // and an error counts as 0, which the bus reports as a timeout.
  ssize_t n = write(busEnd_, data, length);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

std::vector<uint8_t> UsbTransport::bulkIn(size_t room) {
  pull();
  // Example: with 10 bytes queued and room 4, four are returned and six stay for the next call.
  size_t count = std::min(room, inQueue_.size());
  std::vector<uint8_t> bytes(inQueue_.begin(), inQueue_.begin() + static_cast<std::ptrdiff_t>(count));
  inQueue_.erase(inQueue_.begin(), inQueue_.begin() + static_cast<std::ptrdiff_t>(count));
  return bytes;
}

bool UsbTransport::hasBulkIn() const {
  pull();
  return !inQueue_.empty();
}

void UsbTransport::claimed(bool byHost) {
  // A new host starts with a clean pipe; heartbeats go only to a host that holds the interface.
  if (byHost) {
    pull();
    inQueue_.clear();
  }
  connection_->live = byHost;
  link_.note(*this, byHost ? "interface claimed" : "interface released");
}

void UsbTransport::detached() {
  link_.note(*this, "detached from the bus");
  open();
}

void UsbTransport::leave(const LinkLeave& how) {
  if (onLeave) {
    onLeave(how);
  } else {
    // Without the bus's hooks (never set, or cleared by unplug) the port only renews its own pipe.
    detached();
  }
}

void UsbTransport::disconnect() {
  if (onDisconnect) {
    onDisconnect();
  } else {
    detached();
  }
}

}  // namespace wfsim
