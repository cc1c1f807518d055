// The serial download protocol of an i.MX boot ROM (NXP's SDP), apart from
// how the bytes travel: 16-byte commands (type, address, format, count,
// data, all most significant byte first), a data phase for WRITE_FILE and
// DCD_WRITE, and replies made of the security (HAB) state and a status or
// data part. The HID ROM sends them as reports 3 and 4, the UART ROM as bare
// bytes. A JUMP_ADDRESS to an image with a valid image vector table starts it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace wfsim {

struct SdpConfig {
  bool closed = false;  // HAB closed (a production part) instead of open
  std::array<uint32_t, 4> identifier{0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00};  // the chip's unique ID words
  bool silent = false;  // never answers
  bool strayByte = false;  // says something while the host sends the data phase
  bool badCompletion = false;  // ends WRITE_FILE with a wrong completion word
  bool flood = false;  // after answering the first command, the line sends 0x55 without pause
};

class SdpEngine {
 public:
  static constexpr size_t kCommandSize = 16;
  // part 3: the security state; part 4: status or data.
  using Reply = std::function<void(int part, const std::vector<uint8_t>& bytes)>;
  using Jumped = std::function<void(uint32_t address)>;
  using Note = std::function<void(const std::string& text)>;

  SdpEngine(const SdpConfig& config, Reply reply, Jumped jumped, Note note);

  void command(const uint8_t* bytes);  // kCommandSize bytes
  void data(const uint8_t* bytes, size_t length);
  size_t dataLeft() const { return dataLeft_; }
  // The first command was answered with the flood switch on: the transport
  // floods its line from now on, and no command is answered any more.
  bool flooding() const { return flooding_; }
  const SdpConfig& config() const { return config_; }

 private:
  uint8_t byteAt(uint32_t address) const;
  void store(uint32_t address, uint8_t byte);
  bool validImage(uint32_t address) const;
  void answer(uint32_t status);
  void finishData();

  SdpConfig config_;
  Reply reply_;
  Jumped jumped_;
  Note note_;
  std::map<uint32_t, std::vector<uint8_t>> pages_;  // memory written, 4 KB pages
  uint16_t dataCommand_ = 0;
  uint32_t dataAddress_ = 0;
  size_t dataLeft_ = 0;
  size_t dataTotal_ = 0;
  bool flooding_ = false;
};

}  // namespace wfsim
