/*
 * Simulates an i.MX boot ROM in serial download mode, reached either through a pseudo-terminal
 * line that feeds an SdpEngine or through an ImxRom HID device on the virtual bus. The constructor
 * parses the description and builds the live loader's module description, checking it up front.
 * When the engine reports a jump, the callback only sets flags; the next tick then calls
 * startLoader. startLoader builds a ModuleLink from that description and plugs its USB transport
 * into the bus. attachBus must have run before the loader starts, because startLoader uses bus_
 * unconditionally.
 */
#include "ImxBootRom.h"

#include "VirtualBus.h"

namespace wfsim {

namespace {

using nlohmann::json;

constexpr uint16_t kImxVendor = 0x1FC9;
constexpr uint16_t kImxProduct = 0x0130;
// The association a host may send first over the UART; the ROM answers with the same bytes.
const uint8_t kAssociation[] = {0x23, 0x45, 0x45, 0x23};
// A gap longer than this between two command bytes discards the partial command.
constexpr uint64_t kCommandGapUs = 50000;

// Boolean fields are strict: a number or a string throws rather than being converted.
bool _flag(const json& value, const std::string& field) {
  if (!value.is_boolean()) throw ConfigError(field + ": expected true or false");
  return value.get<bool>();
}

}  // namespace

ImxBootRom::ImxBootRom(const json& entry, const std::string& field, PacketLog& log) : log_(log), name_("imx0") {
  SdpConfig config;
  std::string transport = "serial";
  std::string link;
  bool paced = false;
  loaderDescription_ = json::object();
  // Any key not matched below, or a matched key with a value of the wrong type, reaches the final
  // branch and throws. "type" is skipped.
  for (const auto& [key, value] : entry.items()) {
    const std::string where = field + "." + key;
    if (key == "type") continue;
    if (key == "name" && value.is_string()) {
      name_ = value.get<std::string>();
    } else if (key == "transport" && value.is_string() && (value == "serial" || value == "hid")) {
      transport = value.get<std::string>();
    } else if (key == "link" && value.is_string()) {
      link = value.get<std::string>();
    } else if (key == "paced") {
      paced = _flag(value, where);
    } else if (key == "hab" && value.is_string() && (value == "open" || value == "closed")) {
      config.closed = value == "closed";
    } else if (key == "identifier" && value.is_array() && value.size() == 4) {
      for (size_t i = 0; i < 4; ++i) {
        // Each word must be an unsigned JSON number that fits 32 bits, so a negative or fractional
        // value throws.
        if (!value[i].is_number_unsigned() || value[i].get<uint64_t>() > UINT32_MAX) {
          throw ConfigError(where + ": expected four 32-bit words");
        }
        config.identifier[i] = value[i].get<uint32_t>();
      }
    } else if (key == "silent") {
      config.silent = _flag(value, where);
    } else if (key == "stray_byte") {
      config.strayByte = _flag(value, where);
    } else if (key == "bad_completion") {
      config.badCompletion = _flag(value, where);
    } else if (key == "flood") {
      config.flood = _flag(value, where);
    } else if (key == "loader" && value.is_object()) {
      loaderDescription_ = value;
    } else {
      throw ConfigError(where + ": unknown field or unexpected value");
    }
  }
  // The live loader: a module in its loader state on the virtual bus.
  json loader = {{"serial", "DEADDEAD"}, {"address", 2}, {"model", "HubFour"}};
  // The defaults above are applied first, and keys from "loader" override them.
  for (const auto& [key, value] : loaderDescription_.items()) loader[key] = value;
  // The transports are always replaced by a single USB transport, whatever the description gave.
  loader["transports"] = json::array({{{"type", "usb"}}});
  // Existing "system" and "upgrade" objects are kept, and only the keys set below are added or
  // overwritten.
  loader["system"] = loader.value("system", json::object());
  // Sub-index i answers word 3 - i: the host reads them into the fingerprint backwards.
  loader["system"]["39"] = {config.identifier[3], config.identifier[2], config.identifier[1], config.identifier[0]};
  loader["upgrade"] = loader.value("upgrade", json::object());
  loader["upgrade"]["in_loader"] = true;
  loaderDescription_ = loader;
  // The parsed result is discarded; startLoader parses this same description again when the loader
  // starts.
  parseConfig(json{{"modules", json::array({loaderDescription_})}});  // refuses a bad description now

  // The jump only sets flags; the loader itself is started later from tick.
  auto jumped = [this](uint32_t) { jumped_ = loaderDue_ = true; };
  auto noted = [this](const std::string& text) { note(text); };
  if (transport == "hid") {
    hid_ = std::make_unique<ImxRom>(name_, kImxVendor, kImxProduct, config, jumped, noted);
  } else {
    line_ = std::make_unique<RomLine>(link, paced, [this](const uint8_t* bytes, size_t length) { received(bytes, length); });
    // The UART starts at 115200 baud.
    line_->setRate(115200);
    // Only the serial path owns an engine here; the HID path's engine lives inside ImxRom.
    engine_ = std::make_unique<SdpEngine>(
        config, [this](int part, const std::vector<uint8_t>& bytes) { reply(part, bytes); }, jumped, noted);
  }
}

ImxBootRom::~ImxBootRom() {
  // Without a bus nothing was plugged, so there is nothing to unplug.
  if (bus_ == nullptr) return;
  if (hid_) bus_->unplug(*hid_);
  if (loader_) {
    for (const std::unique_ptr<Transport>& transport : loader_->transports()) {
      if (auto* port = dynamic_cast<UsbTransport*>(transport.get())) bus_->unplug(*port);
    }
  }
}

std::string ImxBootRom::readyLine() const {
  // The HID form reports the fixed vendor and product ids used at construction.
  return line_ ? "pty " + name_ + " " + line_->path() : "hid " + name_ + " 1FC9:0130";
}

void ImxBootRom::attachBus(VirtualBus* bus) {
  // Both transports need the bus, because the live loader always appears on it as a USB module.
  if (bus == nullptr) throw ConfigError("roms: an i.MX ROM needs the virtual bus (virtual_bus.socket) for its live loader");
  bus_ = bus;
  if (hid_) bus_->plug(*hid_);
}

void ImxBootRom::watch(Poller& poller) {
  if (line_) line_->watch(poller);
  if (loader_) loader_->watch(poller);
}

void ImxBootRom::tick(uint64_t now) {
  // Clearing the flag first means the loader is started once per jump.
  if (loaderDue_) {
    loaderDue_ = false;
    startLoader();
  }
  if (loader_) loader_->tick(now);
}

void ImxBootRom::startLoader() {
  // The ROM has handed over: it leaves the bus, or its UART carries what
  // the started program says (the live loader announces itself there).
  if (hid_) bus_->restart(name_, "", false);
  if (line_) line_->send(std::string("live loader\r\n"));
  // The description was already accepted at construction, so this parse uses the same input.
  SimConfig config = parseConfig(json{{"modules", json::array({loaderDescription_})}});
  loader_ = std::make_unique<ModuleLink>(config.modules.front(), log_);
  for (const std::unique_ptr<Transport>& transport : loader_->transports()) {
    // Only USB transports are plugged, and construction leaves exactly one in the description.
    if (auto* port = dynamic_cast<UsbTransport*>(transport.get())) bus_->plugModule(*port);
  }
  note("live loader started as " + config.modules.front().serialText());
}

// Over the UART every part of a reply is the bare bytes.
void ImxBootRom::reply(int, const std::vector<uint8_t>& bytes) { line_->send(bytes); }

void ImxBootRom::received(const uint8_t* bytes, size_t length) {
  // jumped_ is also tested inside the loop, so bytes that follow a jump within the same chunk are
  // ignored too.
  if (jumped_) return;  // the loader runs; the ROM hears nothing more
  for (size_t i = 0; i < length && !jumped_; ++i) {
    // While the engine still expects data bytes from an earlier command, they bypass command
    // parsing. take is at least 1, and i += take - 1 together with the loop's ++i steps past them.
    if (engine_->dataLeft() > 0) {
      const size_t take = std::min(engine_->dataLeft(), length - i);
      engine_->data(bytes + i, take);
      i += take - 1;
      continue;
    }
    // A partial command followed by silence is dropped (a stray byte on the line).
    const uint64_t now = nowUs();
    // Staleness is only checked when a new byte arrives, so an old partial command lingers until
    // then.
    if (!command_.empty() && now - lastByteUs_ > kCommandGapUs) {
      note("partial command of " + std::to_string(command_.size()) + " bytes dropped");
      command_.clear();
    }
    lastByteUs_ = now;
    command_.push_back(bytes[i]);
    // The association is recognised only as the first four bytes of a fresh command buffer.
    if (command_.size() == sizeof kAssociation && std::equal(command_.begin(), command_.end(), kAssociation)) {
      note("association");
      line_->send(std::vector<uint8_t>(std::begin(kAssociation), std::end(kAssociation)));
      command_.clear();
      continue;
    }
    // A complete command goes to the engine, which may then expect data bytes; the branch above
    // handles those.
    if (command_.size() == SdpEngine::kCommandSize) {
      engine_->command(command_.data());
      command_.clear();
      // After a command that turns flooding on, the line is flooded with 0x55.
      if (engine_->flooding()) line_->flood(0x55);
    }
  }
}

}  // namespace wfsim
