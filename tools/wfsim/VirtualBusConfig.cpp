// The virtual bus as the configuration asks for it: its socket, restart
// delay, the modules' USB ports and the i.MX boot ROMs it presents.
#include <memory>
#include <string>
#include <vector>

#include "ImxRom.h"
#include "UsbTransport.h"
#include "VirtualBus.h"

namespace wfsim {

namespace {

// Used when virtual_bus.restart_ms is absent.
constexpr unsigned kDefaultRestartMs = 300;
constexpr uint16_t kImxVendor = 0x1FC9;
constexpr uint16_t kImxProduct = 0x0130;

}  // namespace

std::unique_ptr<VirtualBus> VirtualBus::create(const SimConfig& config,
                                               const std::vector<std::unique_ptr<ModuleLink>>& links,
                                               PacketLog& log) {
  // A missing section becomes a null JSON value, which counts as no section.
  const nlohmann::json section = config.raw.contains("virtual_bus") ? config.raw["virtual_bus"] : nlohmann::json();
  if (!section.is_null() && !section.is_object()) throw ConfigError("virtual_bus: expected an object");
  std::vector<UsbTransport*> ports;
  // Every module transport that is a USB port is collected to go on the bus.
  for (const std::unique_ptr<ModuleLink>& link : links) {
    for (const std::unique_ptr<Transport>& transport : link->transports()) {
      if (auto* port = dynamic_cast<UsbTransport*>(transport.get())) ports.push_back(port);
    }
  }
  // The command-line socket wins over the section's socket.
  std::string socket = config.virtualBusSocket;
  if (socket.empty() && section.contains("socket")) {
    if (!section["socket"].is_string()) throw ConfigError("virtual_bus.socket: expected a path");
    socket = section["socket"].get<std::string>();
  }
  // A virtual_bus section, any USB port or the command-line socket each ask for the bus.
  const bool wanted = !section.is_null() || !ports.empty() || !config.virtualBusSocket.empty();
  if (!wanted) return nullptr;
  if (socket.empty()) throw ConfigError("virtual_bus.socket: the virtual bus needs a socket path (or --virtual-bus)");
  unsigned restartMs = kDefaultRestartMs;
  if (section.contains("restart_ms")) {
    const nlohmann::json& value = section["restart_ms"];
    // Negative numbers are not unsigned in nlohmann::json, so they fail just like values above
    // 60000.
    if (!value.is_number_unsigned() || value.get<uint64_t>() > 60000) {
      throw ConfigError("virtual_bus.restart_ms: expected an integer from 0 to 60000");
    }
    restartMs = value.get<unsigned>();
  }
  auto bus = std::make_unique<VirtualBus>(socket, restartMs, log);
  // Modules are plugged before the ROMs, so the name check below also refuses a ROM named like a
  // module.
  for (UsbTransport* port : ports) bus->plugModule(*port);
  if (section.contains("devices")) {
    if (!section["devices"].is_array()) throw ConfigError("virtual_bus.devices: expected a list");
    size_t index = 0;
    for (const nlohmann::json& entry : section["devices"]) {
      const std::string field = "virtual_bus.devices[" + std::to_string(index++) + "]";
      if (!entry.is_object() || entry.value("type", "") != "imx-rom") {
        throw ConfigError(field + ".type: expected \"imx-rom\"");
      }
      // An unnamed ROM is named after its position, so the third entry becomes imx2.
      std::string name = "imx" + std::to_string(index - 1);
      if (entry.contains("name")) {
        if (!entry["name"].is_string() || entry["name"].get<std::string>().empty()) {
          throw ConfigError(field + ".name: expected a text");
        }
        name = entry["name"].get<std::string>();
      }
      // Names are checked against everything already plugged, modules and earlier ROMs alike.
      if (bus->slotByName(name) != nullptr) throw ConfigError(field + ".name: used twice on the bus");
      bus->plug(std::make_unique<ImxRom>(name, kImxVendor, kImxProduct));
    }
  }
  return bus;
}

}  // namespace wfsim
