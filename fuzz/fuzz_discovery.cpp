// Discovery answers from the network: legacy multicast replies (any length,
// from any sender) and the 128-byte link specifiers of aShare replies and
// beacon payloads, decoded and encoded again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/discover.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  linkSpec spec{};
  const uint32_t sender = size >= 4 ? static_cast<uint32_t>(data[0]) << 24 | data[1] << 16 | data[2] << 8 | data[3] : 0;
  aDiscovery_DecodeLegacyReply(data, size, sender, &spec);

  if (size < aLINKSPEC_WIRE_SIZE) return 0;
  aLinkSpec_FromWire(data, &spec);
  // What a decoded specifier says survives its own encoding.
  uint8_t wire[aLINKSPEC_WIRE_SIZE];
  aLinkSpec_ToWire(&spec, wire);
  linkSpec again{};
  aLinkSpec_FromWire(wire, &again);
  if (memcmp(&spec, &again, sizeof spec) != 0) abort();
  linkSpec* copy = aLinkSpec_Copy(&spec);
  aLinkSpec_Destroy(&copy);
  return 0;
}
