/*
 * Implements the SDP command set over an abstract reply callback, with written memory kept as
 * sparse 4 KB pages. command decodes a 16-byte command and either answers at once or arms a data
 * phase. After that, data consumes bytes until the announced count is reached and then finishData
 * sends the completion. The Reply callback receives part 3 (the HAB state) and part 4 (status or
 * data). A valid JUMP_ADDRESS calls Jumped instead of sending a status.
 */
#include "SdpEngine.h"

#include <cstdio>

#include "common/aByteOrder.h"

namespace wfsim {

namespace {

constexpr uint16_t kReadRegister = 0x0101;
constexpr uint16_t kWriteRegister = 0x0202;
constexpr uint16_t kWriteFile = 0x0404;
constexpr uint16_t kErrorStatus = 0x0505;
constexpr uint16_t kDcdWrite = 0x0A0A;
constexpr uint16_t kJumpAddress = 0x0B0B;
constexpr uint16_t kSkipDcdHeader = 0x0C0C;
constexpr uint32_t kHabOpen = 0x56787856;
constexpr uint32_t kHabClosed = 0x12343412;
constexpr uint32_t kStatusAcknowledged = 0xF0F0F0F0;
constexpr uint32_t kWriteFileComplete = 0x88888888;
constexpr uint32_t kWriteComplete = 0x128A8A12;
constexpr uint32_t kSkipDcdDone = 0x900DD009;
constexpr uint32_t kBadCompletion = 0x12345678;
constexpr uint32_t kJumpFailed = 0x8D00008D;  // HAB: no valid image vector table there
constexpr uint32_t kUidLow = 0x401F4410;
constexpr uint32_t kUidHigh = 0x401F4420;
constexpr uint32_t kPageSize = 4096;
constexpr uint32_t kLongestRead = 64 * 1024;
constexpr size_t kLongestData = 16 * 1024 * 1024;
constexpr uint8_t kIvtTag = 0xD1;

// Builds a word least significant byte first, the order replies use, unlike the big-endian
// commands.
std::vector<uint8_t> _little(uint32_t word) {
  return {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word >> 16),
          static_cast<uint8_t>(word >> 24)};
}

std::string _hex(uint32_t value) {
  char text[16];
  snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

}  // namespace

SdpEngine::SdpEngine(const SdpConfig& config, Reply reply, Jumped jumped, Note note)
    : config_(config), reply_(std::move(reply)), jumped_(std::move(jumped)), note_(std::move(note)) {}

// Memory that has never been written reads as zero, without allocating a page.
uint8_t SdpEngine::byteAt(uint32_t address) const {
  const auto page = pages_.find(address / kPageSize);
  return page == pages_.end() ? 0 : page->second[address % kPageSize];
}

void SdpEngine::store(uint32_t address, uint8_t byte) {
  std::vector<uint8_t>& page = pages_[address / kPageSize];
  // A page is allocated and zero-filled on its first write.
  if (page.empty()) page.resize(kPageSize, 0);
  page[address % kPageSize] = byte;
}

// An image vector table: tag 0xD1, length 0x0020, version 0x4x.
bool SdpEngine::validImage(uint32_t address) const {
  return byteAt(address) == kIvtTag && byteAt(address + 1) == 0x00 && byteAt(address + 2) == 0x20 &&
         (byteAt(address + 3) & 0xF0) == 0x40;
}

void SdpEngine::answer(uint32_t status) {
  reply_(3, _little(config_.closed ? kHabClosed : kHabOpen));
  reply_(4, _little(status));
}

void SdpEngine::command(const uint8_t* bytes) {
  if (config_.silent || flooding_) return;
  // With the flood switch on, the first command still gets its answer, and every later one is
  // dropped by the check above.
  if (config_.flood) {
    flooding_ = true;
    note_("flooding after the first command");
  }
  // The command layout is type at bytes 0–1, address at 2–5, count at 7–10 and data at 11–14. Byte
  // 6 is not read.
  const uint16_t type = aByteOrder_GetBE16(bytes);
  const uint32_t address = aByteOrder_GetBE32(bytes + 2);
  const uint32_t count = aByteOrder_GetBE32(bytes + 7);
  const uint32_t value = aByteOrder_GetBE32(bytes + 11);
  switch (type) {
    case kErrorStatus:
      note_("error status");
      answer(kStatusAcknowledged);
      return;
    case kReadRegister: {
      note_("read " + _hex(address) + " count " + std::to_string(count));
      reply_(3, _little(config_.closed ? kHabClosed : kHabOpen));
      std::vector<uint8_t> out;
      // Reads are capped at 64 KB. Words are built four bytes at a time and the result is trimmed
      // to length, so count 6 builds 8 bytes and returns 6.
      const uint32_t length = count < kLongestRead ? count : kLongestRead;
      for (uint32_t i = 0; i < length; i += 4) {
        uint32_t word = 0;
        // Only the first two identifier words are reachable, through the two UID addresses. This
        // matches only when the word's start falls exactly on one of them.
        if (address + i == kUidLow) {
          word = config_.identifier[0];
        } else if (address + i == kUidHigh) {
          word = config_.identifier[1];
        } else {
          for (uint32_t k = 0; k < 4; ++k) word |= static_cast<uint32_t>(byteAt(address + i + k)) << (8 * k);
        }
        const std::vector<uint8_t> bytes4 = _little(word);
        out.insert(out.end(), bytes4.begin(), bytes4.end());
      }
      out.resize(length);
      reply_(4, out);
      return;
    }
    case kWriteRegister:
      note_("write register " + _hex(address) + " = " + _hex(value));
      for (uint32_t k = 0; k < 4; ++k) store(address + k, static_cast<uint8_t>(value >> (8 * k)));
      answer(kWriteComplete);
      return;
    case kWriteFile:
    case kDcdWrite:
      // A zero or over-16 MiB count arms no data phase. It is acknowledged at once, so the host's
      // following data bytes find dataLeft_ at 0.
      if (count == 0 || count > kLongestData) {
        answer(kStatusAcknowledged);
        return;
      }
      note_(std::string(type == kWriteFile ? "write file " : "dcd write ") + _hex(address) + " count " +
            std::to_string(count));
      dataCommand_ = type;
      dataAddress_ = address;
      dataLeft_ = count;
      dataTotal_ = 0;
      // For WRITE_FILE only, a single 0x00 byte goes out as part 0 before any data arrives.
      if (config_.strayByte && type == kWriteFile) reply_(0, {0x00});
      return;
    case kSkipDcdHeader:
      answer(kSkipDcdDone);
      return;
    case kJumpAddress:
      reply_(3, _little(config_.closed ? kHabClosed : kHabOpen));
      // The jump is checked against memory written by WRITE_FILE or WRITE_REGISTER; a refused jump
      // gets its failure status as part 4.
      if (!validImage(address)) {
        note_("jump to " + _hex(address) + " refused: no image vector table");
        reply_(4, _little(kJumpFailed));
        return;
      }
      note_("jump to " + _hex(address));
      // A successful jump sends only the HAB state and no status part.
      jumped_(address);
      return;
    default:
      note_("unknown command " + _hex(type));
      answer(kStatusAcknowledged);
      return;
  }
}

void SdpEngine::data(const uint8_t* bytes, size_t length) {
  if (dataLeft_ == 0) return;
  // Bytes beyond the announced count are not consumed here.
  const size_t take = length < dataLeft_ ? length : dataLeft_;
  // A DCD is run rather than stored: its register writes have no memory here.
  if (dataCommand_ == kWriteFile) {
    for (size_t i = 0; i < take; ++i) store(dataAddress_ + static_cast<uint32_t>(dataTotal_ + i), bytes[i]);
  }
  dataTotal_ += take;
  dataLeft_ -= take;
  if (dataLeft_ == 0) finishData();
}

void SdpEngine::finishData() {
  // dataTotal_ always equals the announced count here, since the phase ends only when dataLeft_
  // reaches 0.
  note_("data phase of " + std::to_string(dataTotal_) + " bytes complete");
  if (dataCommand_ == kDcdWrite) {
    answer(kWriteComplete);
  } else {
    answer(config_.badCompletion ? kBadCompletion : kWriteFileComplete);
  }
}

}  // namespace wfsim
