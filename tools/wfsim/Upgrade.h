// The upgrade service (command 0x5F) and the loader it starts: INIT names the
// load base; PREPARE opens a block at an address and names the block size;
// DATA (26 bytes a packet) or a DATA_UEI byte string carries its bytes; SUM
// answers the sum of the bytes since the last PREPARE or WRITE; WRITE puts
// them into flash (recorded per written portion in the image file); LOAD
// starts the loader; REBOOT starts the new firmware. Fault switches make it
// misbehave once or always.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Catalog.h"
#include "SimModule.h"
#include "Uei.h"

namespace wfsim {

class Upgrade : public Personality {
 public:
  enum class Fault {
    WrongSum, ShortCount, LateReply, SilentLoad, DropMidBlock, RefusePrepare, RefuseWrite, IgnoreReboot, NoReturn,
    GoneAtInit, GoneAtPrepare, GoneAtData, GoneAtSum, GoneAtLoad
  };

  // Reads the description's "upgrade" object; throws ConfigError naming the
  // offending field.
  Upgrade(const ModuleConfig& config, ModuleJournal& journal);
  bool handle(const Packet& request, std::vector<Packet>& replies) override;
  // Adds what the module-information answers report of the service.
  void describe(UeiCatalog& catalog) const;

 private:
  struct Portion {
    uint32_t address = 0;
    std::vector<uint8_t> bytes;
  };
  enum class FaultMode { Off, Once, Always };

  void prepare(const std::vector<uint8_t>& data, std::vector<Packet>& replies);
  void data(const std::vector<uint8_t>& data, std::vector<Packet>& replies);
  void dataUei(const Packet& request, std::vector<Packet>& replies);
  void write(const std::vector<uint8_t>& data, std::vector<Packet>& replies);
  void load(std::vector<Packet>& replies);
  void reboot();
  void accept(const uint8_t* bytes, size_t count);
  void keepLoaderBlock();  // a loader block ends at the next PREPARE or at LOAD
  void record(const char* kind, const Portion& portion);
  Packet status(std::vector<uint8_t> values) const;
  // True when the switch is on now (a "once" switch turns itself off).
  bool fires(Fault fault);
  // True when a gone_at switch of this sub-command fires: the module leaves
  // its link for good and answers nothing.
  bool gone(uint8_t sub);

  const ModuleConfig& config_;
  ModuleJournal& journal_;
  uint32_t loadBase_ = 0x20000000;
  uint16_t blockSize_ = 1024;
  bool offersBytes_ = true;
  bool restartAtLoad_ = false;  // the link goes away at LOAD and the loader comes back
  std::string loaderSerial_;  // the serial text the restarted loader presents on USB
  std::string imagePath_;
  unsigned restartMs_ = 300;  // TCP: how long the module is away when it restarts
  uint32_t afterBuild_;
  uint32_t afterVersion_;
  std::map<Fault, FaultMode> faults_;

  bool inLoader_ = false;
  bool prepared_ = false;
  Portion pending_;  // bytes since the last PREPARE or WRITE
  uint32_t sum_ = 0;
  unsigned dataPackets_ = 0;  // DATA packets of the current portion
  ByteStringReceiver run_{65536};
};

}  // namespace wfsim
