// Factory data (command 0x5E): one area per index (0-15), read and written 26
// bytes per packet. The second data byte carries the index and the flags
// 0x40 (first packet of a transfer), 0x10 (data of a set). The end request
// is exactly 0x5E, 0x20 and the 16-bit byte count: it names no area and ends
// the one transfer under way, which is why a new transfer abandons any other.
// A set takes effect at its end and only when the count agrees with the bytes
// that arrived.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "SimModule.h"

namespace wfsim {

class FactoryData : public Personality {
 public:
  // Reads the description's "factory" list; throws ConfigError.
  FactoryData(const ModuleConfig& config, ModuleJournal& journal);
  bool handle(const Packet& request, std::vector<Packet>& replies) override;
  std::optional<std::vector<std::string>> control(const std::string& command,
                                                  const std::vector<std::string>& args) override;

 private:
  struct Area {
    size_t capacity = 0;
    std::vector<uint8_t> contents;
    enum class Transfer { None, Get, Set } transfer = Transfer::None;
    size_t position = 0;  // get: bytes sent
    std::vector<uint8_t> incoming;  // set: bytes received
  };
  Packet reply(uint8_t index, const std::vector<uint8_t>& bytes) const;
  Packet refuse(uint8_t index, aErr code) const;
  Packet end(size_t count);
  void begin(uint8_t index, Area& area, Area::Transfer transfer);

  uint8_t address_;
  ModuleJournal& journal_;
  std::map<uint8_t, Area> areas_;
  std::optional<uint8_t> transferring_;  // the area whose transfer is under way
};

}  // namespace wfsim
