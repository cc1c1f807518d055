#include "recovery/HID_SDPLoader.h"

#include <chrono>

#include "log/Log.h"

namespace {
constexpr unsigned char kSecurityReport = 3;
constexpr size_t kSecurityReportCounted = 5;  // the number and the 4-byte state
constexpr size_t kReplySize = 70;  // report 3 as counted and report 4 with its 64 bytes
constexpr unsigned int kLastOffset = 15;
constexpr size_t kStatusStart = 6;
// How long after its wait a device may still be handing over a reply's reports.
constexpr auto kLateReports = std::chrono::milliseconds(50);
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
  // Reports are taken until one does not come within the wait. A device
  // that sends more than a reply holds, or still sends well after the wait,
  // is no boot ROM answering: it is left.
  const auto endBy = std::chrono::steady_clock::now() + std::chrono::milliseconds(2 * timeoutMs) + kLateReports;
  long total = 0;
  for (;;) {
    std::vector<unsigned char> report;
    const long count = device->read(report, timeoutMs);
    if (count <= 0) break;
    const size_t keep = report[0] == kSecurityReport && report.size() > kSecurityReportCounted
                            ? kSecurityReportCounted
                            : report.size();
    if (static_cast<size_t>(total) + keep > REPLY_CAP || std::chrono::steady_clock::now() > endBy) return -1;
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
