// Dumps a module's factory data area as hexadecimal, or writes a file into it
// and reads it back to check.
//
//   factory_data usb 40F5849A 0
//   factory_data tcp 40F5849A 0 calibration.bin
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fstream>
#include <iterator>
#include <vector>

#include "common/aError.h"
#include "common/discover.h"
#include "cpp/Link.h"
#include "cpp/Module.h"
#include "example_support.h"

using Quorvant::Wrenfield::Module;

int main(int argc, char** argv) {
  linkType transport = INVALID;
  if ((argc != 4 && argc != 5) || !parseTransport(argv[1], &transport)) {
    fprintf(stderr, "usage: %s usb|tcp SERIAL INDEX [FILE-TO-WRITE]\n", argv[0]);
    return 2;
  }
  const uint8_t index = static_cast<uint8_t>(atoi(argv[3]));

  const uint32_t serial = parseSerial(argv[2]);
  Module module(0);
  aErr error = connectDirect(module, transport, serial);
  if (error != aErrNone) return fail("connect", error);
  const uint8_t address = module.getModuleAddress();

  if (argc == 5) {
    std::ifstream file(argv[4], std::ios::binary);
    if (!file.is_open()) return fail(argv[4], aErrNotFound);
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    error = module.getLink()->setFactoryData(address, index, data.data(), data.size());
    if (error != aErrNone) return fail("write factory data", error);
    printf("wrote %zu bytes\n", data.size());
  }

  std::vector<uint8_t> area(65535);  // the largest area a module can describe
  size_t length = 0;
  error = module.getLink()->getFactoryData(address, index, area.data(), area.size(), &length);
  if (error != aErrNone) return fail("read factory data", error);
  printf("factory data %u of %08X: %zu bytes\n", index, serial, length);
  for (size_t i = 0; i < length; ++i) printf(i % 16 == 15 || i + 1 == length ? "%02X\n" : "%02X ", area[i]);
  return 0;
}
