// What the virtual bus keeps of its devices (slots) and of the host
// processes connected to its socket (sessions); shared by the files of the bus.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VirtualBus.h"

namespace wfsim {

struct VirtualBus::Slot {
  BusDevice* device = nullptr;
  std::unique_ptr<BusDevice> owned;
  uint32_t id = 0;  // 0 while detached; a fresh one at every attach
  std::string serial;  // the serial string presented while attached
  uint64_t claimer = 0;  // session key holding the interface
  uint32_t token = 0;  // of the current claim
  uint64_t hidHolder = 0;  // session key that opened the HID device
  bool refuseClaims = false;
  bool denyOpen = false;  // as a device node this user may not open
  bool haltIn = false;
  bool haltOut = false;
  std::optional<uint64_t> reattachAt;
  std::string reattachSerial;
  std::vector<uint32_t> outTransfers;
};

struct VirtualBus::Session {
  uint64_t key = 0;
  int fd = -1;
  std::vector<uint8_t> input;
  std::vector<uint8_t> output;
  uint32_t device = 0;  // the device id it opened or is bound to
  uint32_t boundToken = 0;  // the claim whose bulk data it moves
  bool closing = false;  // ends once its output is out
  // A request waiting for data: a bulk IN transfer or a HID read.
  struct Waiting {
    uint8_t type = 0;
    uint32_t room = 0;
    uint64_t deadline = 0;
  };
  std::optional<Waiting> waiting;
};

}  // namespace wfsim
