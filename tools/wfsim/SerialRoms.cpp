// The configuration's "roms" list: boot ROMs on serial lines.
#include "ImxBootRom.h"
#include "LpcRom.h"
#include "SerialRom.h"

namespace wfsim {

namespace {

using nlohmann::json;

// Only non-negative integers pass. Negative numbers, fractions and other types are rejected, and
// since no max passed here exceeds UINT32_MAX, the cast keeps the value.
uint32_t _number(const json& value, const std::string& field, uint64_t max) {
  if (!value.is_number_unsigned() || value.get<uint64_t>() > max) {
    throw ConfigError(field + ": expected an integer from 0 to " + std::to_string(max));
  }
  return static_cast<uint32_t>(value.get<uint64_t>());
}

bool _flag(const json& value, const std::string& field) {
  if (!value.is_boolean()) throw ConfigError(field + ": expected true or false");
  return value.get<bool>();
}

std::string _text(const json& value, const std::string& field) {
  if (!value.is_string()) throw ConfigError(field + ": expected a text");
  return value.get<std::string>();
}

}  // namespace

// Each key is checked in turn, and any unknown key is an error. Absent keys keep the defaults of
// LpcRomConfig, and field prefixes every message, for example roms[0].erase_ms.
LpcRomConfig parseLpcRomConfig(const json& entry, const std::string& field) {
  LpcRomConfig config;
  for (const auto& [key, value] : entry.items()) {
    const std::string where = field + "." + key;
    // type is read and dispatched on by makeSerialRoms, so it is skipped here.
    if (key == "type") continue;
    if (key == "name") {
      config.name = _text(value, where);
    } else if (key == "link") {
      config.link = _text(value, where);
    } else if (key == "paced") {
      config.paced = _flag(value, where);
    } else if (key == "flash") {
      const std::string initial = _text(value, where);
      // flash accepts only the two words "old" and "erased", and sets whether the flash starts
      // with old firmware.
      if (initial != "old" && initial != "erased") throw ConfigError(where + ": expected \"old\" or \"erased\"");
      config.oldFirmware = initial == "old";
    } else if (key == "old_bytes") {
      config.oldBytes = _number(value, where, UINT32_MAX);
    } else if (key == "flash_file") {
      config.flashFile = _text(value, where);
    } else if (key == "part_id") {
      config.partId = _number(value, where, UINT32_MAX);
    } else if (key == "serial_words") {
      // serial_words must be an array of exactly four entries, each checked like any other number
      // field.
      if (!value.is_array() || value.size() != 4) throw ConfigError(where + ": expected four words");
      for (size_t i = 0; i < 4; ++i) config.serialWords[i] = _number(value[i], where, UINT32_MAX);
    } else if (key == "erase_ms") {
      config.eraseMsPerSector = _number(value, where, 10000);
    } else if (key == "program_ms") {
      config.programMsPer256 = _number(value, where, 10000);
    } else if (key == "resend") {
      config.resendFirst = _number(value, where, 1000000);
    } else if (key == "corrupt_echo") {
      config.corruptEcho = _flag(value, where);
    } else if (key == "refuse") {
      config.refuse = _text(value, where);
    } else if (key == "refuse_code") {
      // refuse_code is limited to 0–19.
      config.refuseCode = static_cast<int>(_number(value, where, 19));
    } else if (key == "silent") {
      config.silent = _flag(value, where);
    } else if (key == "flood_after") {
      config.floodAfter = _text(value, where);
    } else {
      throw ConfigError(where + ": unknown field");
    }
  }
  return config;
}

std::vector<std::unique_ptr<SerialRom>> makeSerialRoms(const SimConfig& config, PacketLog& log) {
  std::vector<std::unique_ptr<SerialRom>> roms;
  // A configuration without a roms key makes no ROMs; a roms key that is present but not a list is
  // an error.
  if (!config.raw.contains("roms")) return roms;
  const json& list = config.raw["roms"];
  if (!list.is_array()) throw ConfigError("roms: expected a list");
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string field = "roms[" + std::to_string(i) + "]";
    const json& entry = list[i];
    // An entry that is not an object, or whose type is missing or not a string, gets an empty type
    // and so fails the check below.
    const std::string type = entry.is_object() && entry.contains("type") && entry["type"].is_string()
                                 ? entry["type"].get<std::string>()
                                 : "";
    if (type == "lpc17xx") {
      roms.push_back(std::make_unique<LpcRom>(parseLpcRomConfig(entry, field), log));
    } else if (type == "imx") {
      // The imx entry is handed over as raw JSON, with its field prefix, for ImxBootRom to parse
      // itself.
      roms.push_back(std::make_unique<ImxBootRom>(entry, field, log));
    } else {
      throw ConfigError(field + ".type: expected \"lpc17xx\" or \"imx\"");
    }
  }
  return roms;
}

}  // namespace wfsim
