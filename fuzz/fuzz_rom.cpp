// What boot ROMs send back: the i.MX serial download replies, fed through the
// SDP client in chunks as a transport would deliver them (over HID, with
// report numbers, or over a serial line, without), and the LPC ISP client's
// UU-encoded data lines and result lines.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "recovery/HID_SDPLoader.h"
#include "recovery/NXPSerial.h"
#include "recovery/SDPLoader.h"
#include "recovery/Serial_SDPLoader.h"

namespace {

// Hands out the fuzzer's bytes as successive replies; the reply framing is
// the real transport's (its getDataFromBuffer), which opens nothing.
class ScriptedTransport : public SDPLoader_Interface {
 public:
  ScriptedTransport(const uint8_t* data, size_t size, SDPLoader_Interface& framing)
      : data_(data), size_(size), framing_(framing) {}
  bool init() override { return true; }
  long writeData(const std::vector<unsigned char>& packet) override { return static_cast<long>(packet.size()); }
  long readData(std::vector<unsigned char>& reply, unsigned int) override {
    if (at_ >= size_) return 0;
    const size_t chunk = std::min<size_t>(1 + data_[at_] % 68, size_ - at_ - 1);
    reply.insert(reply.end(), data_ + at_ + 1, data_ + at_ + 1 + chunk);
    at_ += 1 + chunk;
    return static_cast<long>(chunk);
  }
  bool getDataFromBuffer(const std::vector<unsigned char>& reply, unsigned int offset, unsigned int& word) override {
    return framing_.getDataFromBuffer(reply, offset, word);
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
  SDPLoader_Interface& framing_;
};

void sdpExchanges(const uint8_t* data, size_t size) {
  HID_SDPLoader hid(0x1FC9, 0x0130);
  Serial_SDPLoader serial("");
  SDPLoader_Interface& framing = size > 0 && (data[0] & 1) ? static_cast<SDPLoader_Interface&>(serial) : hid;
  SDPLoader loader;
  loader.setLoader(new ScriptedTransport(data, size, framing));
  loader.init();
  unsigned long id = 0;
  loader.getFingerprint(id);
  loader.writeLoader(std::vector<unsigned char>(2048, 0xA5), 0x20000000);
  loader.startLoader(0x20000400);
}

void ispLines(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  unsigned char bytes[NXPSerialClass::MAX_BYTES_PER_LINE];
  for (unsigned int room : {0u, 1u, 44u, 45u}) NXPSerialClass::uudecode(bytes, room, line.c_str());
  NXPSerialClass::GetErrorText(line.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sdpExchanges(data, size);
  ispLines(data, size);
  return 0;
}
