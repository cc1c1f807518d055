// Attribute files (".settings"): whatever a file holds loads without harm,
// and what loaded saves and loads back to the same entries.
#include <cstddef>
#include <cstdint>
#include <string>

#include "MemoryFile.h"
#include "store/KeyValueStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemoryFile file;
  static const ScratchDirectory scratch("attributes");
  static const std::string saved = scratch / ".settings";
  KeyValueStore loaded;
  if (!loaded.Load(file.hold(data, size).c_str())) abort();  // a regular file always loads
  // What loaded is what a file can carry: Add takes every entry back (keys
  // holding a zero byte aside, which a C string cannot name).
  KeyValueStore copy;
  for (const auto& [key, value] : loaded.Entries())
    if (key.find('\0') == std::string::npos && !copy.Add(key.c_str(), value)) abort();
  // Saved and loaded again, the entries are the same.
  if (!loaded.Save(saved.c_str())) abort();
  KeyValueStore again(saved.c_str());
  if (again.Entries() != loaded.Entries()) abort();
  loaded.GetInt("LATEST_DOWNLOAD", 0);
  loaded.GetHex("SERIAL", 0);
  loaded.GetDouble("RATE", 0);
  return 0;
}
