// Streams (command 0x5D): the host subscribes to entity values by a 32-bit
// key [module, command, option, index] in which 0xFF stands for any command,
// option or index; the module then sends a sample packet of each subscribed
// value when it starts streaming it, when the value changes, at a configured
// rate, or as fast as the transport carries, and bursts on command.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "SimModule.h"
#include "Uei.h"

namespace wfsim {

class Streams : public Personality {
 public:
  // Reads the description's "streams" object; throws ConfigError.
  Streams(const ModuleConfig& config, ModuleJournal& journal);
  bool handle(const Packet& request, std::vector<Packet>& replies) override;
  void emit(uint64_t now, size_t room, std::vector<Packet>& out) override;
  std::optional<uint64_t> nextDue(uint64_t now) const override;
  std::optional<std::vector<std::string>> control(const std::string& command,
                                                  const std::vector<std::string>& args) override;

 private:
  struct Value {
    uint8_t command = 0;
    uint8_t option = 0;
    uint8_t index = 0;
    std::optional<uint8_t> subindex;  // sample types 5-7
    unsigned bits = 32;  // 8, 16 or 32; 0 for a byte-string stream (type 4)
    uint32_t value = 0;
    std::vector<uint8_t> bytes;  // type 4
  };
  // Whether a subscription key covers a value.
  bool covers(uint32_t key, const Value& value) const;
  bool streamed(const Value& value) const;
  Packet sample(const Value& value) const;
  // Queues one sample of every streamed value.
  void queueRound();
  std::vector<std::string> status() const;

  uint8_t address_;
  ModuleJournal& journal_;
  std::vector<Value> values_;
  std::vector<uint32_t> subscriptions_;
  std::deque<size_t> queued_;  // values whose sample is to go out next
  unsigned rate_ = 0;  // rounds per second; 0: on change only
  bool flood_ = false;  // as fast as the transport carries
  uint64_t nextRoundMs_ = 0;
  size_t nextFlood_ = 0;  // the value the next flood sample is of
  uint64_t sent_ = 0;
};

}  // namespace wfsim
