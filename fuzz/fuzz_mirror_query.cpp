// The query strings that wfmirror's clients send, as the mirror parses them
// before anything else looks at a request.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ParseQuery(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
