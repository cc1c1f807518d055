// Bird files as they come from the store or a server: header, compressed
// body, blocks, serial-number patching and descrambling.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "BirdOperations.h"
#include "MemoryFile.h"
#include "firmware/BirdVerification.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemoryFile file;
  VerifyBirdImage(data, size);
  const std::string& path = file.hold(data, size);
  readInformation(path.c_str());
  if (!BirdFile::VerifyFile(path.c_str())) return 0;
  try {
    BirdFile bird(path.c_str());
    exerciseBird(bird, size >= 4 ? BirdFile::GetInt(data + size - 4) : 0);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
