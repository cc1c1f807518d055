/*
 * Simulates a module's factory data command. The constructor builds a map of areas from the
 * description. handle decodes each 0x5E request into one reply, which it appends to the caller's
 * list. A get or set starts with a first-flagged packet, which goes through begin; begin resets
 * the area and records it in transferring_. Later packets then stream bytes out of or into that
 * area. The end request goes to end, which closes whichever area transferring_ names, checks the
 * byte count, and only then commits a set. control lists every area for the console.
 */
#include "FactoryData.h"

#include <algorithm>

#include "Uei.h"

namespace wfsim {

namespace {

constexpr uint8_t kCmdFactoryData = 0x5E;
constexpr uint8_t kIndexMask = 0x0F;
constexpr uint8_t kFirst = 0x40;
constexpr uint8_t kData = 0x10;
constexpr uint8_t kEnd = 0x20;
constexpr uint8_t kErrorFlag = 0x80;
// Each get reply carries at most this many bytes, the room left after the command byte and the
// index byte.
constexpr size_t kChunk = kMaxPacketData - 2;
// Capacities must fit the 16-bit count carried by the end request.
constexpr size_t kLargestArea = 0xFFFF;

}  // namespace

FactoryData::FactoryData(const ModuleConfig& config, ModuleJournal& journal)
    : address_(config.address), journal_(journal) {
  const nlohmann::json& areas = config.raw["factory"];
  const std::string field = config.serialText() + " factory";
  if (!areas.is_array()) throw ConfigError(field + ": expected a list");
  for (size_t i = 0; i < areas.size(); ++i) {
    const nlohmann::json& entry = areas[i];
    const std::string where = field + "[" + std::to_string(i) + "]";
    if (!entry.is_object() || !entry.contains("index") || !entry.contains("capacity")) {
      throw ConfigError(where + ": expected an object with \"index\" and \"capacity\"");
    }
    // The index is parsed with kIndexMask as its limit, so it always fits the low bits of the
    // second data byte.
    const uint8_t index = static_cast<uint8_t>(parseUnsigned(entry["index"], where + ".index", kIndexMask));
    Area area;
    area.capacity = parseUnsigned(entry["capacity"], where + ".capacity", kLargestArea);
    // Contents are limited to the area's capacity, so a get can never return more than a set could
    // store.
    if (entry.contains("contents")) area.contents = configBytes(entry["contents"], where + ".contents", area.capacity);
    // A repeated index throws instead of replacing the first description.
    if (!areas_.emplace(index, std::move(area)).second) throw ConfigError(where + ": that index is described twice");
  }
}

Packet FactoryData::reply(uint8_t index, const std::vector<uint8_t>& bytes) const {
  // Every successful reply echoes the command and the bare index, without flags, followed by the
  // bytes.
  Packet packet{address_, {kCmdFactoryData, index}};
  packet.data.insert(packet.data.end(), bytes.begin(), bytes.end());
  return packet;
}

Packet FactoryData::refuse(uint8_t index, aErr code) const {
  // A refusal sets kErrorFlag on the index and adds the error code as a third byte.
  return Packet{address_, {kCmdFactoryData, static_cast<uint8_t>(index | kErrorFlag), static_cast<uint8_t>(code)}};
}

bool FactoryData::handle(const Packet& request, std::vector<Packet>& replies) {
  const std::vector<uint8_t>& data = request.data;
  // Returning false tells the caller the request is not factory data.
  if (data.size() < 2 || data[0] != kCmdFactoryData) return false;
  const uint8_t index = data[1] & kIndexMask;
  // flags keeps the upper four bits. kEnd is tested first because the end request names no area.
  const uint8_t flags = data[1] & ~kIndexMask;
  const std::vector<uint8_t> payload(data.begin() + 2, data.end());
  if ((flags & kEnd) != 0) {
    // Only exactly kEnd, with index zero and no other flag, is an end request. For example, 0x21
    // or 0x60 is refused with aErrParam.
    if (data[1] != kEnd) {
      replies.push_back(refuse(index, aErrParam));  // the end request carries no index
    } else if (payload.size() != 2) {
      replies.push_back(refuse(index, aErrShortCommand));
    } else {
      // The two payload bytes are the big-endian count. For example, 0x01 0x2C gives 300.
      replies.push_back(end(fromBigEndian(payload, 0, 2)));
    }
    return true;
  }
  const auto found = areas_.find(index);
  if (found == areas_.end()) {
    replies.push_back(refuse(index, aErrNotFound));
    return true;
  }
  Area& area = found->second;
  if ((flags & kData) != 0) {
    // A first data packet restarts the set even if one on this area was under way, discarding the
    // bytes already received.
    if ((flags & kFirst) != 0) begin(index, area, Area::Transfer::Set);
    if (area.transfer != Area::Transfer::Set) {
      replies.push_back(refuse(index, aErrMode));
    } else if (area.incoming.size() + payload.size() > area.capacity) {
      area.transfer = Area::Transfer::None;
      transferring_.reset();
      replies.push_back(refuse(index, aErrSize));
    } else {
      area.incoming.insert(area.incoming.end(), payload.begin(), payload.end());
      // Each accepted data packet is acknowledged with an empty reply.
      replies.push_back(reply(index, {}));
    }
    return true;
  }
  // Without kData the packet is a get, and a get request must carry no payload.
  if ((flags & kFirst) != 0) begin(index, area, Area::Transfer::Get);
  if (area.transfer != Area::Transfer::Get || !payload.empty()) {
    replies.push_back(refuse(index, aErrMode));
    return true;
  }
  // position never exceeds the contents size. For example, 2*kChunk+4 bytes come out as chunks of
  // kChunk, kChunk and 4, and every further get returns an empty chunk.
  const size_t count = std::min(kChunk, area.contents.size() - area.position);
  replies.push_back(reply(index, {area.contents.begin() + static_cast<long>(area.position),
                                  area.contents.begin() + static_cast<long>(area.position + count)}));
  area.position += count;
  return true;
}

void FactoryData::begin(uint8_t index, Area& area, Area::Transfer transfer) {
  // Only one transfer exists at a time. Starting on a new index drops the old area back to None,
  // so its later packets are refused with aErrMode.
  if (transferring_.has_value() && *transferring_ != index) areas_.at(*transferring_).transfer = Area::Transfer::None;
  transferring_ = index;
  area.transfer = transfer;
  area.position = 0;
  area.incoming.clear();
}

Packet FactoryData::end(size_t count) {
  // Without a transfer under way, the refusal names index 0.
  if (!transferring_.has_value()) return refuse(0, aErrMode);
  const uint8_t index = *transferring_;
  // transferring_ is cleared before any check, so even a failed end closes the transfer and the
  // host must start again with a first packet.
  transferring_.reset();
  Area& area = areas_.at(index);
  const Area::Transfer transfer = area.transfer;
  area.transfer = Area::Transfer::None;
  // A get succeeds only if the count equals the bytes actually sent. For example, 52 bytes sent
  // needs a count of 52.
  if (transfer == Area::Transfer::Get) return count == area.position ? reply(index, {}) : refuse(index, aErrSize);
  // On a count mismatch the area's contents stay as they were.
  if (count != area.incoming.size()) {
    journal_.notes.push_back("factory data " + std::to_string(index) + " set refused: count differs");
    return refuse(index, aErrSize);
  }
  // Clearing after the move leaves incoming in a known empty state.
  area.contents = std::move(area.incoming);
  area.incoming.clear();
  journal_.notes.push_back("factory data " + std::to_string(index) + " set to " + std::to_string(count) + " bytes");
  return reply(index, {});
}

std::optional<std::vector<std::string>> FactoryData::control(const std::string& command,
                                                             const std::vector<std::string>& args) {
  // Returning nullopt hands any other command, or "factory" with arguments, back to the caller.
  if (command != "factory" || !args.empty()) return std::nullopt;
  std::vector<std::string> lines;
  for (const auto& [index, area] : areas_) {
    // Each line reads "factory <index> <capacity> <hex>", with "-" for an empty area. The map
    // keeps the indexes in ascending order.
    lines.push_back("factory " + std::to_string(index) + " " + std::to_string(area.capacity) + " " +
                    (area.contents.empty() ? "-" : hexBytes(area.contents, "")));
  }
  lines.push_back("ok");
  return lines;
}

}  // namespace wfsim
