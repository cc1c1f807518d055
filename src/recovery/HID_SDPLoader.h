// The SDP transport over the boot ROM's USB-HID interface (through the HID
// seam, so the virtual bus serves it in simulation mode): commands go out as
// report 1, data as report 2; replies come as report 3 (security state) and
// report 4 (status or data).
#pragma once

#include <memory>

#include "recovery/HidDevice.h"
#include "recovery/SDPLoader.h"

class HID_SDPLoader : public SDPLoader_Interface {
 public:
  HID_SDPLoader(unsigned short vendor, unsigned short product) : vendorId(vendor), productId(product) {}
  bool init() override;
  long writeData(const std::vector<unsigned char>& packet) override;
  long readData(std::vector<unsigned char>& reply, unsigned int timeoutMs) override;
  bool getDataFromBuffer(const std::vector<unsigned char>& reply, unsigned int offset, unsigned int& word) override;

 private:
  std::unique_ptr<HidDevice> device;
  unsigned short vendorId;
  unsigned short productId;
};
