#include "recovery/HidDevice.h"

#include <climits>
#include <map>
#include <mutex>

namespace {
// Room for the largest report the boot ROMs send: the number and 64 bytes.
constexpr size_t kReportRoom = 65;

// hidapi is set up once for the process and shut down with it: one device
// closing must not shut the library down under the others still open. Each
// backend counts the users it was initialised for.
std::mutex _usersLock;
std::map<const wfhid_backend*, int> _users;

bool _acquire(const wfhid_backend* backend) {
  std::lock_guard<std::mutex> guard(_usersLock);
  int& users = _users[backend];
  if (users == 0 && backend->init() != 0) return false;
  ++users;
  return true;
}

void _release(const wfhid_backend* backend) {
  std::lock_guard<std::mutex> guard(_usersLock);
  int& users = _users[backend];
  if (users > 0 && --users == 0) backend->exit();
}
}  // namespace

std::unique_ptr<HidDevice> HidDevice::open(uint16_t vendor, uint16_t product) {
  const wfhid_backend* backend = wfhid_backend_current();
  if (!_acquire(backend)) return nullptr;
  wfhid_device* device = backend->open(vendor, product);
  if (device == nullptr) {
    _release(backend);
    return nullptr;
  }
  return std::unique_ptr<HidDevice>(new HidDevice(backend, device));
}

HidDevice::~HidDevice() {
  backend_->close(device_);
  _release(backend_);
}

long HidDevice::write(const std::vector<unsigned char>& report) {
  if (report.empty()) return -1;
  return backend_->write(device_, report.data(), report.size());
}

long HidDevice::read(std::vector<unsigned char>& reports, unsigned timeoutMs) {
  unsigned char buffer[kReportRoom] = {};
  const int wait = timeoutMs > INT_MAX ? INT_MAX : static_cast<int>(timeoutMs);
  const int count = backend_->read_timeout(device_, buffer, sizeof buffer, wait);
  if (count < 0) return -1;
  const size_t taken = static_cast<size_t>(count) > sizeof buffer ? sizeof buffer : static_cast<size_t>(count);
  reports.insert(reports.end(), buffer, buffer + taken);
  return static_cast<long>(taken);
}
