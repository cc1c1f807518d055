/*
 * Turns the JSON description of simulated modules into a SimConfig. It checks every field it reads
 * and throws ConfigError for the first problem found, naming it by a dotted path such as
 * "modules[0].submodules[1].address". loadConfig reads and parses the file, and parseConfig walks
 * the top-level modules list. _module reads each module, recursing once for its sub-modules and
 * using _transport and the small field readers for single values. Each parsed struct keeps its raw
 * JSON, so personalities can read fields not modelled here through the exported parseUnsigned,
 * parseVersion and configBytes readers.
 */
#include "Config.h"

#include <cstdio>
#include <fstream>
#include <set>

#include "common/aDefs.h"
#include "common/aVersion.h"

namespace wfsim {

namespace {

using nlohmann::json;

// Model names are searched only among codes 1 up to this value; a model given as a number is not
// limited to it.
constexpr uint32_t kHighestModelCode = 255;

// Accepts only a JSON integer from 0 to max. The int64 test refuses negatives before the unsigned
// comparison, so -1 fails instead of wrapping, and a float such as 2.0 or a text fails too.
// Example: port 70000 with max 65535 throws "...port: expected an integer from 0 to 65535".
uint64_t _unsigned(const json& value, const std::string& field, uint64_t max) {
  if (!value.is_number_integer() || value.get<int64_t>() < 0 || value.get<uint64_t>() > max) {
    throw ConfigError(field + ": expected an integer from 0 to " + std::to_string(max));
  }
  return value.get<uint64_t>();
}

uint32_t _serial(const json& value, const std::string& field) {
  // A text is always hexadecimal, at most 8 characters, and must be wholly consumed: "1A2B" gives
  // 0x1A2B, while "G1" fails. A JSON number is the value itself, so 16 and "10" name the same
  // serial.
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    size_t used = 0;
    unsigned long parsed = 0;
    try {
      parsed = std::stoul(text, &used, 16);
    } catch (const std::exception&) {
      // A text that stoul cannot read leaves used at 0, which the check below turns into a
      // ConfigError rather than letting the standard exception escape.
      used = 0;
    }
    if (text.empty() || text.size() > 8 || used != text.size()) {
      throw ConfigError(field + ": expected up to 8 hexadecimal digits");
    }
    return static_cast<uint32_t>(parsed);
  }
  return static_cast<uint32_t>(_unsigned(value, field, UINT32_MAX));
}

uint32_t _model(const json& value, const std::string& field) {
  if (value.is_string()) {
    const std::string name = value.get<std::string>();
    // The first code from 1 whose model name equals the text wins; if no code matches, the name is
    // refused below.
    for (uint32_t code = 1; code <= kHighestModelCode; ++code) {
      if (name == aDefs_GetModelName(code)) return code;
    }
    throw ConfigError(field + ": unknown model name \"" + name + "\"");
  }
  return static_cast<uint32_t>(_unsigned(value, field, UINT32_MAX));
}

uint32_t _version(const json& value, const std::string& field) {
  if (value.is_string()) {
    unsigned major = 0, minor = 0, patch = 0;
    char extra = 0;
    const std::string text = value.get<std::string>();
    // Exactly three fields must convert. "1.2" gives 2 and "1.2.3x" gives 4 because %c catches the
    // trailing character, so both fail. Each part must also fit a byte, so "2.10.4" packs while
    // "2.256.0" throws.
    if (sscanf(text.c_str(), "%u.%u.%u%c", &major, &minor, &patch, &extra) != 3 || major > 255 || minor > 255 ||
        patch > 255) {
      throw ConfigError(field + ": expected \"MAJOR.MINOR.PATCH\" or a packed integer");
    }
    return aVersion_Pack(static_cast<uint8_t>(major), static_cast<uint8_t>(minor), static_cast<uint8_t>(patch));
  }
  return static_cast<uint32_t>(_unsigned(value, field, UINT32_MAX));
}

// Reads one transport according to its type. Fields belonging to other types are not read here,
// but they stay available through raw.
TransportConfig _transport(const json& value, const std::string& field) {
  if (!value.is_object() || !value.contains("type") || !value["type"].is_string()) {
    throw ConfigError(field + ": expected an object with a \"type\"");
  }
  TransportConfig transport;
  transport.raw = value;
  const std::string type = value["type"].get<std::string>();
  if (type == "tcp") {
    transport.kind = TransportConfig::Kind::Tcp;
    if (value.contains("address")) {
      if (!value["address"].is_string()) throw ConfigError(field + ".address: expected a text");
      transport.address = value["address"].get<std::string>();
    }
    if (value.contains("port")) transport.port = static_cast<uint16_t>(_unsigned(value["port"], field + ".port", 65535));
    // discovery is either a boolean or an object holding exactly the key "interface". The object
    // form leaves discovery at its default and only records where requests are heard.
    if (value.contains("discovery")) {
      const json& discovery = value["discovery"];
      if (discovery.is_boolean()) {
        transport.discovery = discovery.get<bool>();
      } else if (discovery.is_object() && discovery.size() == 1 && discovery.contains("interface") &&
                 discovery["interface"].is_string()) {
        transport.discoveryInterface = discovery["interface"].get<std::string>();
      } else {
        throw ConfigError(field + ".discovery: expected true, false or {\"interface\": \"A.B.C.D\"}");
      }
    }
  } else if (type == "serial" || type == "usb-node") {
    transport.kind = type == "serial" ? TransportConfig::Kind::Serial : TransportConfig::Kind::UsbNode;
    if (value.contains("link")) {
      if (!value["link"].is_string()) throw ConfigError(field + ".link: expected a path");
      transport.link = value["link"].get<std::string>();
    }
  } else if (type == "usb") {
    transport.kind = TransportConfig::Kind::Usb;  // the details are the virtual bus's (UsbTransport)
  } else {
    throw ConfigError(field + ".type: expected \"tcp\", \"serial\", \"usb-node\" or \"usb\"");
  }
  return transport;
}

// topLevel is true only for entries of the modules list. A sub-module may have neither transports
// nor sub-modules of its own, so nesting stops at one level.
ModuleConfig _module(const json& value, const std::string& field, bool topLevel) {
  if (!value.is_object()) throw ConfigError(field + ": expected an object");
  for (const char* required : {"serial", "address"}) {
    if (!value.contains(required)) throw ConfigError(field + ": \"" + required + "\" is missing");
  }
  ModuleConfig module;
  module.raw = value;
  module.serial = _serial(value["serial"], field + ".serial");
  // The range check allows 0 to 254 and the next line keeps only even non-zero values, so valid
  // addresses are 2, 4, ... 254; 0 and 3 are both refused.
  module.address = static_cast<uint8_t>(_unsigned(value["address"], field + ".address", 254));
  if (module.address == 0 || module.address % 2 != 0) throw ConfigError(field + ".address: expected an even address");
  if (value.contains("model")) module.model = _model(value["model"], field + ".model");
  if (value.contains("version")) module.version = _version(value["version"], field + ".version");
  if (value.contains("build")) module.build = static_cast<uint32_t>(_unsigned(value["build"], field + ".build", UINT32_MAX));
  if (value.contains("router")) module.router = static_cast<uint8_t>(_unsigned(value["router"], field + ".router", 254));
  if (value.contains("echo_command")) {
    module.echoCommand = static_cast<uint8_t>(_unsigned(value["echo_command"], field + ".echo_command", 255));
  }
  if (value.contains("heartbeat")) {
    const json& heartbeat = value["heartbeat"];
    if (!heartbeat.is_object()) throw ConfigError(field + ".heartbeat: expected an object");
    if (heartbeat.contains("interval_ms")) {
      module.heartbeat.intervalMs =
          static_cast<unsigned>(_unsigned(heartbeat["interval_ms"], field + ".heartbeat.interval_ms", 3600000));
    }
    if (heartbeat.contains("values")) {
      if (!heartbeat["values"].is_array() || heartbeat["values"].empty()) {
        throw ConfigError(field + ".heartbeat.values: expected a non-empty list");
      }
      // A given list replaces the default single value 0 rather than adding to it; each entry must
      // be at most 253.
      module.heartbeat.values.clear();
      for (const json& s : heartbeat["values"]) {
        module.heartbeat.values.push_back(static_cast<uint8_t>(_unsigned(s, field + ".heartbeat.values", 253)));
      }
    }
  }
  if (value.contains("transports")) {
    if (!topLevel) throw ConfigError(field + ".transports: a sub-module is reached through its router's link");
    if (!value["transports"].is_array()) throw ConfigError(field + ".transports: expected a list");
    for (size_t i = 0; i < value["transports"].size(); ++i) {
      module.transports.push_back(_transport(value["transports"][i], field + ".transports[" + std::to_string(i) + "]"));
    }
  }
  if (value.contains("submodules")) {
    if (!topLevel) throw ConfigError(field + ".submodules: only a module with its own link has sub-modules");
    if (!value["submodules"].is_array()) throw ConfigError(field + ".submodules: expected a list");
    for (size_t i = 0; i < value["submodules"].size(); ++i) {
      // Sub-modules are read with topLevel false, so a transports or submodules key inside one is
      // an error.
      ModuleConfig sub = _module(value["submodules"][i], field + ".submodules[" + std::to_string(i) + "]", false);
      // A sub-module answers to the router it sits behind unless told otherwise.
      if (!sub.raw.contains("router")) sub.router = module.address;
      module.submodules.push_back(std::move(sub));
    }
  }
  if (value.contains("entities")) {
    if (!value["entities"].is_array()) throw ConfigError(field + ".entities: expected a list");
    // Only the list shape is checked here; the entries themselves are stored unvalidated.
    module.entities = value["entities"];
  }
  return module;
}

}  // namespace

// Eight upper-case hex digits with leading zeros: serial 0x1A2B gives "00001A2B".
std::string ModuleConfig::serialText() const {
  char text[16];
  snprintf(text, sizeof text, "%08X", serial);
  return text;
}

// Unlike the internal reader, this also accepts a text, read with base 0: "0x1F" gives 31, "31"
// gives 31, and a leading 0 means octal, so "010" gives 8. A leading minus is refused explicitly
// because stoull would wrap it into a large value.
uint64_t parseUnsigned(const json& value, const std::string& field, uint64_t max) {
  if (!value.is_string()) return _unsigned(value, field, max);
  const std::string text = value.get<std::string>();
  size_t used = 0;
  uint64_t parsed = 0;
  try {
    parsed = std::stoull(text, &used, 0);
  } catch (const std::exception&) {
    used = 0;
  }
  if (text.empty() || text[0] == '-' || used != text.size() || parsed > max) {
    throw ConfigError(field + ": expected an integer from 0 to " + std::to_string(max));
  }
  return parsed;
}

uint32_t parseVersion(const json& value, const std::string& field) { return _version(value, field); }

// A text contributes its raw bytes with no terminator; a list contributes one byte per value from
// 0 to 255. The length is checked after building, so "abc" with longest 2 throws.
std::vector<uint8_t> configBytes(const json& value, const std::string& field, size_t longest) {
  std::vector<uint8_t> bytes;
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    bytes.assign(text.begin(), text.end());
  } else if (value.is_array()) {
    for (const json& byte : value) bytes.push_back(static_cast<uint8_t>(_unsigned(byte, field, 255)));
  } else {
    throw ConfigError(field + ": expected a text or a list of bytes");
  }
  if (bytes.size() > longest) throw ConfigError(field + ": more than " + std::to_string(longest) + " bytes");
  return bytes;
}

SimConfig parseConfig(const json& document) {
  // A simulator of boot ROMs alone needs no modules.
  const bool romsOnly = document.is_object() && document.contains("roms") && !document.contains("modules");
  // A document holding both roms and modules still needs a non-empty modules list.
  if (!romsOnly && (!document.is_object() || !document.contains("modules") || !document["modules"].is_array() ||
                    document["modules"].empty())) {
    throw ConfigError("modules: expected a non-empty list");
  }
  // virtualBusSocket is not touched here and stays empty.
  SimConfig config;
  config.raw = document;
  // Serial numbers must be unique across the whole document, sub-modules included, while addresses
  // need only be unique within one link.
  std::set<uint32_t> serials;
  // In a roms-only document this loop never runs, so modules stays empty.
  for (size_t i = 0; !romsOnly && i < document["modules"].size(); ++i) {
    const std::string field = "modules[" + std::to_string(i) + "]";
    ModuleConfig module = _module(document["modules"][i], field, true);
    // This is checked here rather than in _module because only top-level modules need a link of
    // their own.
    if (module.transports.empty()) throw ConfigError(field + ".transports: a module needs at least one");
    // Every module on one link answers to its own address.
    std::set<uint8_t> addresses{module.address};
    for (const ModuleConfig& sub : module.submodules) {
      if (!addresses.insert(sub.address).second) {
        throw ConfigError(field + ": address " + std::to_string(sub.address) + " is used twice on one link");
      }
    }
    if (!serials.insert(module.serial).second) throw ConfigError(field + ": serial number used twice");
    for (const ModuleConfig& sub : module.submodules) {
      if (!serials.insert(sub.serial).second) throw ConfigError(field + ": serial number used twice");
    }
    config.modules.push_back(std::move(module));
  }
  return config;
}

SimConfig loadConfig(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw ConfigError("cannot read " + path);
  json document;
  try {
    // Parse errors are rethrown as ConfigError prefixed with the path, so callers deal with a
    // single exception type.
    document = json::parse(in);
  } catch (const json::exception& error) {
    throw ConfigError(path + ": " + error.what());
  }
  return parseConfig(document);
}

}  // namespace wfsim
