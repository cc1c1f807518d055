// One simulated module: its identity and the personalities that answer the
// packets addressed to it. Each personality lives in its own file and
// answers the packets it knows; the first that takes a packet ends the
// search.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Catalog.h"
#include "Config.h"
#include "Packet.h"

namespace wfsim {

class Personality {
 public:
  virtual ~Personality() = default;
  // True when the packet was this personality's; its answers go to `replies`.
  virtual bool handle(const Packet& request, std::vector<Packet>& replies) = 0;
  // Packets the module sends on its own (stream samples): at most `room` of
  // them, those due at `now`.
  virtual void emit(uint64_t /*now*/, size_t /*room*/, std::vector<Packet>& /*out*/) {}
  // When emit has something to send next; none while it has nothing.
  virtual std::optional<uint64_t> nextDue(uint64_t /*now*/) const { return std::nullopt; }
  // The answer lines of a control command this personality knows; none when it is not its command.
  virtual std::optional<std::vector<std::string>> control(const std::string& /*command*/,
                                                          const std::vector<std::string>& /*args*/) {
    return std::nullopt;
  }
};

// A module that leaves its link (restarting into its loader, rebooting, or
// losing its connection), acted on by the link after the current packet.
struct LinkLeave {
  std::string serial;  // the serial text it presents when it comes back on USB
  bool returns = true;  // false: it never comes back
  unsigned awayMs = 0;  // TCP: how long new connections are closed at once
};

// What the host did to a module, for the control commands and the log.
struct ModuleJournal {
  std::vector<std::string> sets;  // "OPTION=VALUE" of every accepted set and call, in order
  std::vector<uint8_t> routeToMe;  // every value set on route-to-me
  std::vector<uint8_t> probed;  // the address of every I2C write on its bus
  std::vector<uint8_t> pullups;  // every pull-up setting of its bus
  std::vector<std::string> notes;  // events not yet written to the log
  std::optional<LinkLeave> leave;  // set by a personality, taken by the link
  unsigned lateMs = 0;  // the answers to this packet (and so all after them) leave this late
  std::optional<std::pair<uint32_t, uint32_t>> runNew;  // build and version it runs from now on
};

class Upgrade;

class SimModule {
 public:
  explicit SimModule(ModuleConfig config);
  ~SimModule();
  const ModuleConfig& config() const { return config_; }
  const std::string& serialText() const { return serialText_; }
  uint8_t address() const { return config_.address; }
  ModuleJournal& journal() { return journal_; }
  // False when no personality took the packet.
  bool handle(const Packet& request, std::vector<Packet>& replies);
  // The personalities' own packets, their next due time and their control commands.
  void emit(uint64_t now, size_t room, std::vector<Packet>& out);
  std::optional<uint64_t> nextDue(uint64_t now) const;
  std::optional<std::vector<std::string>> control(const std::string& command, const std::vector<std::string>& args);

 private:
  // (Re)makes the personalities that answer from the identity; the upgrade
  // service outlives a reboot into new firmware.
  void assemble();

  ModuleConfig config_;
  std::string serialText_;
  ModuleJournal journal_;
  UeiCatalog catalog_;
  std::unique_ptr<Upgrade> upgrade_;  // null when the description has no "upgrade"
  std::vector<std::unique_ptr<Personality>> personalities_;
};

}  // namespace wfsim
