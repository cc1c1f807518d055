// A boot ROM reached over a serial line (a pseudo-terminal), described in
// the configuration's "roms" list. Each kind is its own personality file.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Config.h"
#include "PacketLog.h"
#include "Transport.h"

namespace wfsim {

class VirtualBus;

class SerialRom {
 public:
  virtual ~SerialRom() = default;
  virtual std::string readyLine() const = 0;
  virtual void watch(Poller& poller) = 0;
  // The ROM may put devices on the virtual bus (an i.MX live loader).
  virtual void attachBus(VirtualBus*) {}
  virtual void tick(uint64_t) {}
};

// The ROMs of the configuration's "roms" list; throws ConfigError on a bad entry.
std::vector<std::unique_ptr<SerialRom>> makeSerialRoms(const SimConfig& config, PacketLog& log);

}  // namespace wfsim
