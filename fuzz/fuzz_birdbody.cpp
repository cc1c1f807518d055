// The inflated body of a bird file: the input is compressed and given a
// header, so that every input reaches the block parser (random bytes almost
// never inflate).
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "BirdOperations.h"
#include "MemoryFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemoryFile file;
  std::vector<uint8_t> image = {'b', 'i', 'r', 'd', 1, 1};
  uLongf packed = compressBound(size);
  image.resize(image.size() + packed);
  if (compress2(image.data() + 6, &packed, data, size, 1) != Z_OK) return 0;
  image.resize(6 + packed);
  const std::string& path = file.hold(image.data(), image.size());
  readInformation(path.c_str());
  try {
    BirdFile bird(path.c_str());
    exerciseBird(bird, size >= 4 ? BirdFile::GetInt(data) : 0);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
