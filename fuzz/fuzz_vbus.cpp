// Virtual-bus frames as the library receives them from the bus server: the
// device list with its descriptors, strings, claims and bulk transfers of
// the virtual USB backend, and the HID backend's reports. A bus server of
// the target's own answers each request with the next piece of the input.
//
// Input: pieces of [flag byte][16-bit length][bytes]. A piece is the reply's
// body (status and payload) framed as the protocol wants it, or with bit 0
// of the flag sent as raw bytes, header included.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/hid_backend.h"
#include "common/usb_backend.h"
#include "common/vbus_protocol.h"
#include "MemoryFile.h"

namespace {

struct Piece {
  bool raw;
  std::vector<uint8_t> bytes;
};

class BusServer {
 public:
  BusServer() {
    path_ = scratch_ / "bus.sock";
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 8) != 0)
      abort();
    setenv("WRENFIELD_VIRTUAL_BUS", path_.c_str(), 1);
    std::thread([this] { serve(); }).detach();
  }

  void load(std::deque<Piece> pieces) {
    std::lock_guard<std::mutex> guard(lock_);
    pieces_ = std::move(pieces);
  }

 private:
  // A thread per connection (an opened device holds two); each request gets
  // the next piece, and the connection closes after a raw piece or when none
  // is left, so no client ever waits out its time.
  void serve() {
    for (;;) {
      const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0) std::thread([this, connection] { answer(connection); }).detach();
    }
  }

  void answer(int connection) {
    {
      uint8_t header[vbus::kHeaderSize];
      while (readAll(connection, header, sizeof header)) {
        const std::optional<vbus::Header> request = vbus::parseHeader(header);
        std::vector<uint8_t> payload(request ? request->length : 0);
        if (!request || !readAll(connection, payload.data(), payload.size())) break;
        Piece piece;
        {
          std::lock_guard<std::mutex> guard(lock_);
          if (pieces_.empty()) break;
          piece = std::move(pieces_.front());
          pieces_.pop_front();
        }
        const std::vector<uint8_t> reply =
            piece.raw ? piece.bytes : vbus::frame(request->type | vbus::kReplyBit, piece.bytes);
        if (send(connection, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) break;
        if (piece.raw) break;
      }
      close(connection);
    }
  }

  static bool readAll(int fd, uint8_t* data, size_t length) {
    for (size_t got = 0; got < length;) {
      const ssize_t count = recv(fd, data + got, length - got, 0);
      if (count <= 0) return false;
      got += static_cast<size_t>(count);
    }
    return true;
  }

  ScratchDirectory scratch_{"vbus"};
  std::string path_;
  int listener_ = -1;
  std::mutex lock_;
  std::deque<Piece> pieces_;
};

std::deque<Piece> _pieces(const uint8_t* data, size_t size) {
  std::deque<Piece> pieces;
  size_t at = 0;
  while (size - at >= 3) {
    const bool raw = (data[at] & 1) != 0;
    const size_t length = std::min<size_t>(data[at + 1] | data[at + 2] << 8, size - at - 3);
    pieces.push_back({raw, std::vector<uint8_t>(data + at + 3, data + at + 3 + length)});
    at += 3 + length;
  }
  return pieces;
}

void _use_usb_devices() {
  const wfusb_backend* usb = &wfusb_vbus_backend;
  wfusb_device** list = nullptr;
  const ssize_t count = usb->get_device_list(&list);
  for (ssize_t i = 0; i < count; ++i) {
    wfusb_device_descriptor descriptor;
    usb->get_device_descriptor(list[i], &descriptor);
    wfusb_config_descriptor config;
    usb->get_config_descriptor(list[i], 0, &config);
    wfusb_handle* handle = nullptr;
    if (usb->open(list[i], &handle) != WFUSB_SUCCESS) continue;
    unsigned char text[64];
    usb->get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text, sizeof text);
    if (usb->claim_interface(handle, 0) == WFUSB_SUCCESS) {
      unsigned char data[512];
      int transferred = 0;
      usb->bulk_transfer(handle, 0x81, data, sizeof data, &transferred, 10);
      usb->bulk_transfer(handle, 0x01, data, 16, &transferred, 10);
      usb->clear_halt(handle, 0x81);
      usb->release_interface(handle, 0);
    }
    usb->close(handle);
  }
  usb->free_device_list(list);
}

void _use_hid_device() {
  const wfhid_backend* hid = &wfhid_vbus_backend;
  wfhid_device* device = hid->open(0x1FC9, 0x0130);
  if (device == nullptr) return;
  const unsigned char report[17] = {0x01, 0x05, 0x05};
  hid->write(device, report, sizeof report);
  unsigned char reply[65];
  hid->read_timeout(device, reply, sizeof reply, 10);
  hid->close(device);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static BusServer server;
  if (size == 0) return 0;
  server.load(_pieces(data + 1, size - 1));
  if ((data[0] & 1) == 0)
    _use_usb_devices();
  else
    _use_hid_device();
  return 0;
}
