#include "recovery/HID_SDPLoader.h"

#include "log/Log.h"

namespace {
constexpr unsigned char kSecurityReport = 3;
constexpr size_t kSecurityReportCounted = 5;  // the number and the 4-byte state
constexpr size_t kReplySize = 70;  // report 3 as counted and report 4 with its 64 bytes
constexpr unsigned int kLastOffset = 15;
constexpr size_t kStatusStart = 6;
}  // namespace

bool HID_SDPLoader::init() {
  device = HidDevice::open(vendorId, productId);
  Log::log(DEBUG_iMXSerial, "handle: %p\n", static_cast<void*>(device.get()));
  return device != nullptr;
}

long HID_SDPLoader::writeData(const std::vector<unsigned char>& packet) {
  if (!device) return -1;
  return device->write(packet);
}

long HID_SDPLoader::readData(std::vector<unsigned char>& reply, unsigned int timeoutMs) {
  if (!device) return 0;
  long total = 0;
  for (;;) {
    std::vector<unsigned char> report;
    const long count = device->read(report, timeoutMs);
    if (count <= 0) break;
    const size_t keep = report[0] == kSecurityReport && report.size() > kSecurityReportCounted
                            ? kSecurityReportCounted
                            : report.size();
    reply.insert(reply.end(), report.begin(), report.begin() + static_cast<std::ptrdiff_t>(keep));
    total += static_cast<long>(keep);
  }
  return total;
}

bool HID_SDPLoader::getDataFromBuffer(const std::vector<unsigned char>& reply, unsigned int offset,
                                      unsigned int& word) {
  if (reply.size() != kReplySize || offset > kLastOffset) return false;
  for (unsigned int i = 0; i < 4; ++i) word |= static_cast<unsigned int>(reply[kStatusStart + offset + i]) << (8 * i);
  return true;
}
