/*
 * Wraps an SdpEngine as a USB HID device. hidWrite feeds command report 1 and data report 2 into
 * the engine. The engine's reply callback turns its output into input reports queued in reports_.
 * hidRead hands those reports to the host one at a time, oldest first.
 */
#include "ImxRom.h"

namespace wfsim {

namespace {

constexpr uint8_t kCommandReport = 1;
constexpr uint8_t kDataReport = 2;
constexpr uint8_t kSecurityReport = 3;
constexpr uint8_t kStatusReport = 4;
constexpr size_t kCommandReportSize = 17;  // number and the 16-byte command
constexpr size_t kDataReportMax = 1025;  // number and up to 1024 bytes
constexpr size_t kStatusPayload = 64;

}  // namespace

ImxRom::ImxRom(std::string name, uint16_t vendor, uint16_t product, const SdpConfig& config, SdpEngine::Jumped jumped,
               SdpEngine::Note note)
    : name_(std::move(name)),
      engine_(
          config,
          [this](int part, const std::vector<uint8_t>& bytes) {
            // Report 3 carries the 4-byte state; report 4 carries 64 bytes at a time.
            if (part == 3) {
              // The report is the number followed by exactly the given bytes, with no padding.
              std::vector<uint8_t> report(1 + bytes.size(), kSecurityReport);
              for (size_t i = 0; i < bytes.size(); ++i) report[1 + i] = bytes[i];
              reports_.push_back(report);
              return;
            }
            // Other parts are cut into 64-byte report 4 payloads, with the last one padded with
            // zeros. The at == 0 test still sends one zero-filled report for an empty reply. For
            // example, 100 bytes give two reports, the second holding 36 bytes and 28 zeros.
            for (size_t at = 0; at < bytes.size() || at == 0; at += kStatusPayload) {
              std::vector<uint8_t> report(1 + kStatusPayload, 0);
              report[0] = kStatusReport;
              for (size_t i = 0; i < kStatusPayload && at + i < bytes.size(); ++i) report[1 + i] = bytes[at + i];
              reports_.push_back(report);
            }
          },
          jumped ? std::move(jumped) : [](uint32_t) {}, note ? std::move(note) : [](const std::string&) {}) {
  identity_.kind = vbus::DeviceKind::Hid;
  identity_.vendor = vendor;
  identity_.product = product;
  // A HID interface with its interrupt IN and OUT endpoints.
  identity_.settings.push_back({0, 0, 0x03, 0x00, 0x00, {{0x81, 0x03, 64}, {0x01, 0x03, 64}}});
}

int ImxRom::hidWrite(const uint8_t* data, size_t length) {
  if (length == 0) return WFUSB_ERROR_INVALID_PARAM;
  if (data[0] == kCommandReport) {
    // A command report must be exactly 17 bytes; any other length is refused as invalid.
    if (length != kCommandReportSize) return WFUSB_ERROR_INVALID_PARAM;
    engine_.command(data + 1);
    return static_cast<int>(length);
  }
  if (data[0] == kDataReport && length <= kDataReportMax) {
    // A data report may carry anywhere from 0 to 1024 bytes after its number.
    engine_.data(data + 1, length - 1);
    return static_cast<int>(length);
  }
  return WFUSB_ERROR_PIPE;  // a report this device does not have
}

std::optional<std::vector<uint8_t>> ImxRom::hidRead() {
  // While the engine floods and nothing else is waiting, every read returns a full report of 0x55
  // bytes, the report number included.
  if (reports_.empty() && engine_.flooding()) return std::vector<uint8_t>(1 + kStatusPayload, 0x55);
  // nullopt means no input report is pending.
  if (reports_.empty()) return std::nullopt;
  std::vector<uint8_t> report = std::move(reports_.front());
  reports_.pop_front();
  return report;
}

}  // namespace wfsim
