// Store slots (command 0x04): the module's stored files, each in a slot of a
// store with a fixed capacity. The host asks a slot's capacity and size,
// opens it for reading or writing, moves its bytes through the handle it got
// (every write answered with the 8-bit sum of the bytes taken) and closes it;
// a written slot holds the new contents from the close on. The contents are
// written to a file when the simulator ends. Fault switches spoil a write's
// sum, refuse an open, or let a slot fall silent in the middle of a read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "SimModule.h"

namespace wfsim {

class StoreSlots : public Personality {
 public:
  // Reads the description's "store" object; throws ConfigError.
  StoreSlots(const ModuleConfig& config, ModuleJournal& journal);
  // Writes the slots' contents to the configured file.
  ~StoreSlots() override;
  bool handle(const Packet& request, std::vector<Packet>& replies) override;
  std::optional<std::vector<std::string>> control(const std::string& command,
                                                  const std::vector<std::string>& args) override;

 private:
  using SlotId = std::pair<uint8_t, uint8_t>;  // store, slot
  struct Slot {
    size_t capacity = 0;
    std::vector<uint8_t> contents;
  };
  struct Handle {
    SlotId slot;
    bool writing = false;
    size_t position = 0;  // reading: the next byte to send
    std::vector<uint8_t> written;  // writing: the new contents so far
    bool silent = false;  // stopped answering reads (fault)
    size_t readChunk = 0;  // the most bytes a read answer carries
  };
  Packet answer(const std::vector<uint8_t>& request, std::vector<uint8_t> values) const;
  Packet refuse(const std::vector<uint8_t>& request, aErr code) const;
  Packet open(const std::vector<uint8_t>& request, bool writing);
  std::optional<Packet> transfer(const std::vector<uint8_t>& request);
  std::vector<std::string> listing() const;

  uint8_t address_;
  std::string serial_;
  ModuleJournal& journal_;
  std::map<SlotId, Slot> slots_;
  std::map<uint8_t, Handle> handles_;
  uint8_t nextHandle_ = 1;
  std::string file_;  // where the contents go at exit; empty: nowhere
  // Fault switches, each for the next occasion only.
  bool wrongSum_ = false;
  std::optional<aErr> openError_;
  bool stallRead_ = false;
  bool trickleRead_ = false;
};

}  // namespace wfsim
