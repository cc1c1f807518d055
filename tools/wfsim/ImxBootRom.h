// An i.MX processor in serial download mode, reached over its UART (a
// pseudo-terminal, SDP without report numbers) or its USB-HID interface on
// the virtual bus (ImxRom). A jump to a valid image starts the live loader:
// the ROM goes quiet (or leaves the bus) and a module in its loader state
// appears on the virtual USB bus, answers option 39 of its system entity with
// the chip's identifier words and takes the firmware stage of the upgrade
// protocol through the upgrade service.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ImxRom.h"
#include "ModuleLink.h"
#include "RomLine.h"
#include "SdpEngine.h"
#include "SerialRom.h"

namespace wfsim {

class ImxBootRom : public SerialRom {
 public:
  // Throws ConfigError for a bad description.
  ImxBootRom(const nlohmann::json& entry, const std::string& field, PacketLog& log);
  ~ImxBootRom() override;

  std::string readyLine() const override;
  void watch(Poller& poller) override;
  void attachBus(VirtualBus* bus) override;
  void tick(uint64_t now) override;

 private:
  void received(const uint8_t* bytes, size_t length);
  void reply(int part, const std::vector<uint8_t>& bytes);
  void startLoader();
  void note(const std::string& text) { log_.note(name_, transportName(), text); }
  const char* transportName() const { return line_ ? "serial" : "hid"; }

  PacketLog& log_;
  std::string name_;
  nlohmann::json loaderDescription_;
  VirtualBus* bus_ = nullptr;
  std::unique_ptr<RomLine> line_;  // the UART, or null for the HID ROM
  std::unique_ptr<SdpEngine> engine_;  // the UART's protocol
  std::unique_ptr<ImxRom> hid_;
  std::vector<uint8_t> command_;  // command bytes received so far
  uint64_t lastByteUs_ = 0;
  bool jumped_ = false;
  bool loaderDue_ = false;
  std::unique_ptr<ModuleLink> loader_;
};

}  // namespace wfsim
