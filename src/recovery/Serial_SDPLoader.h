// The SDP transport over a serial port (the ROM's UART at 115200 baud): the
// same commands and data without report numbers; replies are the 4-byte
// security state followed by the status or data.
#pragma once

#include <memory>

#include "recovery/SDPLoader.h"

struct PrivateSerial_SDPLoader;

class Serial_SDPLoader : public SDPLoader_Interface {
 public:
  explicit Serial_SDPLoader(const char* port);
  ~Serial_SDPLoader() override;
  bool init() override;
  long writeData(const std::vector<unsigned char>& packet) override;
  long readData(std::vector<unsigned char>& reply, unsigned int timeoutMs) override;
  bool getDataFromBuffer(const std::vector<unsigned char>& reply, unsigned int offset, unsigned int& word) override;

 private:
  std::unique_ptr<PrivateSerial_SDPLoader> impl;
};
