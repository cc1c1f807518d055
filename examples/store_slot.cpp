// Reads a module's store slot into a file, or writes a file into the slot.
//
//   store_slot usb 40F5849A read 0 1 settings.bin
//   store_slot tcp 40F5849A write 0 1 settings.bin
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

// Connects directly to the module by serial, asks the slot's capacity, then either unloads the
// slot into FILE or loads FILE into it; it exits 2 on bad usage and 1 on any failed call.
int main(int argc, char** argv) {
  linkType transport = INVALID;
  if (argc != 7 || !parseTransport(argv[1], &transport) ||
      (strcmp(argv[3], "read") != 0 && strcmp(argv[3], "write") != 0)) {
    fprintf(stderr, "usage: %s usb|tcp SERIAL read|write STORE SLOT FILE\n", argv[0]);
    return 2;
  }
  // argv[3] has already been checked to be read or write, so anything else here means write.
  const bool reading = strcmp(argv[3], "read") == 0;
  // atoi followed by the cast keeps only the low byte, so "257" becomes 1 and non-numeric text
  // becomes 0.
  const uint8_t store = static_cast<uint8_t>(atoi(argv[4]));
  const uint8_t slot = static_cast<uint8_t>(atoi(argv[5]));
  const char* path = argv[6];

  const uint32_t serial = parseSerial(argv[2]);
  Module module(0);
  aErr error = connectDirect(module, transport, serial);
  if (error != aErrNone) return fail("connect", error);
  const uint8_t address = module.getModuleAddress();

  // The slot's capacity bounds both directions.
  size_t capacity = 0;
  error = module.getLink()->storeSlotCapacity(address, store, slot, &capacity);
  if (error != aErrNone) return fail("slot capacity", error);

  if (reading) {
    // The buffer is sized to the capacity so the unload has room for a full slot; length then
    // reports how many bytes were filled.
    std::vector<uint8_t> contents(capacity);
    size_t length = 0;
    error = module.getLink()->unloadStoreSlot(address, store, slot, contents.data(), contents.size(), &length);
    if (error != aErrNone) return fail("read slot", error);
    // Only the first length bytes go to the file, not the whole buffer.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(contents.data()),
                                                static_cast<std::streamsize>(length));
    printf("read %zu bytes of slot %u:%u into %s\n", length, store, slot, path);
    return 0;
  }

  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) return fail(path, aErrNotFound);
  // Reads the whole file; the extra parentheses keep this a variable rather than a function
  // declaration.
  const std::vector<uint8_t> contents((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // A file of exactly capacity bytes passes (256 into a 256-byte slot); one byte more stops here
  // before anything reaches the module.
  if (contents.size() > capacity) {
    fprintf(stderr, "%s holds %zu bytes; the slot takes %zu\n", path, contents.size(), capacity);
    return 1;
  }
  error = module.getLink()->loadStoreSlot(address, store, slot, contents.data(), contents.size());
  if (error != aErrNone) return fail("write slot", error);
  printf("wrote %zu bytes from %s into slot %u:%u\n", contents.size(), path, store, slot);
  return 0;
}
