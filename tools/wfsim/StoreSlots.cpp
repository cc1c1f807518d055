/*
 * Answers command 0x04 packets for the slots described in the "store" object. Bytes 0 and 1 are
 * the command and sub-command; sub-commands 1 to 4 name a slot by store and slot in bytes 2 and 3,
 * while read, write and close give a handle number in byte 2. open hands out handle numbers 1 to
 * 255, and transfer moves bytes through them. A written slot takes its new contents only at the
 * close. Every reply echoes the request's header and then its values; a refusal sets 0x80 on the
 * echoed sub-command and carries the error code. The one-shot fault switches are armed through
 * control and consumed by open and transfer.
 */
#include "StoreSlots.h"

#include <fstream>

#include "Uei.h"

namespace wfsim {

namespace {

constexpr uint8_t kCmdStoreSlot = 0x04;
constexpr uint8_t kCapacity = 1;
constexpr uint8_t kSize = 2;
constexpr uint8_t kOpenRead = 3;
constexpr uint8_t kOpenWrite = 4;
constexpr uint8_t kRead = 6;
constexpr uint8_t kWrite = 7;
constexpr uint8_t kClose = 8;
constexpr uint8_t kErrorFlag = 0x80;
constexpr size_t kLargestSlot = 0xFFFF;  // sizes travel as 16 bits
// Three bytes fewer than a packet carries, leaving room for the echoed command, sub-command and
// handle.
constexpr size_t kReadChunk = kMaxPacketData - 3;

// Only these sub-commands carry a store and a slot (four request bytes); the rest carry a handle
// (three).
bool _namesSlot(uint8_t subCommand) { return subCommand >= kCapacity && subCommand <= kOpenWrite; }

// The sum wraps modulo 256, e.g. 0xFF + 0x02 gives 0x01.
uint8_t _sum(const uint8_t* bytes, size_t length) {
  uint8_t sum = 0;
  for (size_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
  return sum;
}

}  // namespace

StoreSlots::StoreSlots(const ModuleConfig& config, ModuleJournal& journal)
    : address_(config.address), serial_(config.serialText()), journal_(journal) {
  const nlohmann::json& store = config.raw["store"];
  const std::string field = serial_ + " store";
  if (!store.is_object()) throw ConfigError(field + ": expected an object");
  if (store.contains("file")) {
    if (!store["file"].is_string()) throw ConfigError(field + ".file: expected a path");
    file_ = store["file"].get<std::string>();
  }
  // With no "slots" the module has no slots, so every slot request is answered with not found.
  const nlohmann::json& slots = store.contains("slots") ? store["slots"] : nlohmann::json::array();
  if (!slots.is_array()) throw ConfigError(field + ".slots: expected a list");
  for (size_t i = 0; i < slots.size(); ++i) {
    const nlohmann::json& entry = slots[i];
    const std::string where = field + ".slots[" + std::to_string(i) + "]";
    if (!entry.is_object() || !entry.contains("store") || !entry.contains("slot") || !entry.contains("capacity")) {
      throw ConfigError(where + ": expected an object with \"store\", \"slot\" and \"capacity\"");
    }
    const SlotId id{static_cast<uint8_t>(parseUnsigned(entry["store"], where + ".store", 255)),
                    static_cast<uint8_t>(parseUnsigned(entry["slot"], where + ".slot", 255))};
    Slot slot;
    // Capacity is capped at 0xFFFF, and the capacity is also passed as the limit for the
    // configured contents.
    slot.capacity = parseUnsigned(entry["capacity"], where + ".capacity", kLargestSlot);
    if (entry.contains("contents")) slot.contents = configBytes(entry["contents"], where + ".contents", slot.capacity);
    // emplace refuses an existing key, so the same store and slot may not be described twice.
    if (!slots_.emplace(id, std::move(slot)).second) throw ConfigError(where + ": that slot is described twice");
  }
}

StoreSlots::~StoreSlots() {
  // Without a configured file the contents are not kept after the simulator ends.
  if (file_.empty()) return;
  std::ofstream out(file_);
  for (const std::string& line : listing()) out << line << "\n";
}

std::vector<std::string> StoreSlots::listing() const {
  std::vector<std::string> lines;
  // The map is ordered by store and then slot, so the lines come out sorted; "-" marks a slot with
  // no contents.
  for (const auto& [id, slot] : slots_) {
    lines.push_back(std::to_string(id.first) + " " + std::to_string(id.second) + " " +
                    (slot.contents.empty() ? "-" : hexBytes(slot.contents, "")));
  }
  return lines;
}

Packet StoreSlots::answer(const std::vector<uint8_t>& request, std::vector<uint8_t> values) const {
  // Callers must pass at least three bytes, or four for a slot-naming sub-command.
  Packet reply{address_, {request.begin(), request.begin() + (_namesSlot(request[1]) ? 4 : 3)}};
  reply.data.insert(reply.data.end(), values.begin(), values.end());
  return reply;
}

Packet StoreSlots::refuse(const std::vector<uint8_t>& request, aErr code) const {
  Packet reply = answer(request, {static_cast<uint8_t>(code)});
  reply.data[1] |= kErrorFlag;
  return reply;
}

bool StoreSlots::handle(const Packet& request, std::vector<Packet>& replies) {
  const std::vector<uint8_t>& data = request.data;
  if (data.size() < 3 || data[0] != kCmdStoreSlot) return false;
  const uint8_t subCommand = data[1];
  if (_namesSlot(subCommand)) {
    if (data.size() != 4) {
      // A request of any other length than four is refused; the zero-padded copy lets the reply
      // still echo four bytes.
      replies.push_back(refuse({data[0], data[1], data[2], 0}, aErrShortCommand));
      return true;
    }
    const auto slot = slots_.find({data[2], data[3]});
    if (slot == slots_.end()) {
      replies.push_back(refuse(data, aErrNotFound));
    } else if (subCommand == kCapacity || subCommand == kSize) {
      const size_t value = subCommand == kCapacity ? slot->second.capacity : slot->second.contents.size();
      // Two bytes, most significant first: a capacity of 300 answers 0x01 0x2C.
      replies.push_back(answer(data, bigEndian(static_cast<uint32_t>(value), 2)));
    } else {
      replies.push_back(open(data, subCommand == kOpenWrite));
    }
    return true;
  }
  // Any other sub-command (0, 5 or 9 and above) is still claimed, and is refused.
  if (subCommand != kRead && subCommand != kWrite && subCommand != kClose) {
    replies.push_back(refuse(data, aErrParam));
    return true;
  }
  // A read that has fallen silent gets no reply at all, yet the packet still counts as handled.
  if (std::optional<Packet> reply = transfer(data)) replies.push_back(std::move(*reply));
  return true;
}

Packet StoreSlots::open(const std::vector<uint8_t>& request, bool writing) {
  const SlotId id{request[2], request[3]};
  // The armed error is cleared by the first open, whether that open is for reading or writing.
  if (openError_) {
    const aErr code = *openError_;
    openError_.reset();
    journal_.notes.push_back("store slot open refused (fault switch)");
    return refuse(request, code);
  }
  // Handles count 1 to 255 and skip those in use.
  for (unsigned tries = 0; tries < 255 && (nextHandle_ == 0 || handles_.count(nextHandle_) != 0); ++tries)
    ++nextHandle_;
  // All 255 numbers are taken. Because nextHandle_ is 8 bits, stepping past 255 wraps to 0, which
  // the loop then skips.
  if (nextHandle_ == 0 || handles_.count(nextHandle_) != 0) return refuse(request, aErrResource);
  const uint8_t number = nextHandle_++;
  Handle handle;
  handle.slot = id;
  handle.writing = writing;
  // A stall or trickle switch applies to the next open for reading; an open for writing leaves the
  // switch armed.
  handle.silent = !writing && stallRead_;
  stallRead_ = stallRead_ && writing;
  // Trickle makes every read answer carry one byte.
  handle.readChunk = !writing && trickleRead_ ? 1 : kReadChunk;
  trickleRead_ = trickleRead_ && writing;
  handles_[number] = std::move(handle);
  journal_.notes.push_back(std::string("store slot ") + std::to_string(id.first) + ":" + std::to_string(id.second) +
                           (writing ? " open for writing" : " open for reading") + " as handle " +
                           std::to_string(number));
  return answer(request, {number});
}

std::optional<Packet> StoreSlots::transfer(const std::vector<uint8_t>& request) {
  const auto found = handles_.find(request[2]);
  if (found == handles_.end()) return refuse(request, aErrNotFound);
  Handle& handle = found->second;
  // at always finds the slot: a handle is opened only for a slot that exists, and slots are never
  // removed.
  Slot& slot = slots_.at(handle.slot);
  const uint8_t subCommand = request[1];
  if (subCommand == kClose) {
    // Only a closing write handle replaces the contents; closing a read handle just frees its
    // number.
    if (handle.writing) slot.contents = std::move(handle.written);
    handles_.erase(found);
    return answer(request, {static_cast<uint8_t>(aErrNone)});
  }
  if (subCommand == kRead) {
    if (handle.writing) return refuse(request, aErrMode);
    // A silent handle answers its first read, which returns bytes, and then none after it. If the
    // slot is empty, position stays 0 and reads keep being answered.
    if (handle.silent && handle.position > 0) {
      journal_.notes.push_back("store slot read not answered (fault switch)");
      return std::nullopt;
    }
    // Position is clamped to the current size, because a write closed meanwhile may have shortened
    // the contents. Example: 10 bytes at position 8 give 2 bytes, or 1 byte when trickling.
    const size_t count = std::min(handle.readChunk, slot.contents.size() - std::min(handle.position, slot.contents.size()));
    std::vector<uint8_t> bytes(slot.contents.begin() + static_cast<long>(handle.position),
                               slot.contents.begin() + static_cast<long>(handle.position + count));
    handle.position += count;
    return answer(request, bytes);  // past the end: no bytes at all
  }
  if (!handle.writing) return refuse(request, aErrMode);
  // Data starts after the handle byte; an empty write is accepted and answered with a sum of 0.
  std::vector<uint8_t> bytes(request.begin() + 3, request.end());
  // Checked against everything written through this handle so far; a refused write leaves the
  // handle open and its bytes unchanged.
  if (handle.written.size() + bytes.size() > slot.capacity) return refuse(request, aErrSize);
  if (wrongSum_ && !bytes.empty()) {
    // The bytes were spoilt on their way in: the sum tells the host so.
    bytes[0] ^= 0x01;
    wrongSum_ = false;
    journal_.notes.push_back("store slot write spoilt (fault switch)");
  }
  handle.written.insert(handle.written.end(), bytes.begin(), bytes.end());
  return answer(request, {_sum(bytes.data(), bytes.size())});
}

std::optional<std::vector<std::string>> StoreSlots::control(const std::string& command,
                                                            const std::vector<std::string>& args) {
  // Lists every slot, prefixed with "slot", followed by "ok".
  if (command == "slots" && args.empty()) {
    std::vector<std::string> lines;
    for (const std::string& line : listing()) lines.push_back("slot " + line);
    lines.push_back("ok");
    return lines;
  }
  // Any other command is left to the other personalities.
  if (command != "slotfault" || args.empty()) return std::nullopt;
  if (args[0] == "wrongsum" && args.size() == 1) {
    wrongSum_ = true;
  } else if (args[0] == "openerror" && args.size() <= 2) {
    // Without a code, a busy error is used; unreadable text becomes 256 so that it falls into the
    // range error.
    unsigned long code = aErrBusy;
    try {
      code = args.size() == 2 ? std::stoul(args[1]) : code;
    } catch (const std::exception&) {
      code = 256;
    }
    // 0 is refused: it is the code a successful close answers with.
    if (code == 0 || code > 255) return std::vector<std::string>{"error: expected an error code from 1 to 255"};
    openError_ = static_cast<aErr>(code);
  } else if (args[0] == "stall" && args.size() == 1) {
    stallRead_ = true;
  } else if (args[0] == "trickle" && args.size() == 1) {
    trickleRead_ = true;
  } else {
    return std::vector<std::string>{"error: expected slotfault wrongsum|openerror [CODE]|stall|trickle"};
  }
  return std::vector<std::string>{"ok"};
}

}  // namespace wfsim
