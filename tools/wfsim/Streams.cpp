/*
 * Reads the "streams" description into a list of values, each with its command, option, index and
 * sample contents. handle serves stream-control requests: a get reports whether anything is
 * subscribed, a set of option 1 adds a subscription key, and a set of option 2 removes the keys it
 * covers. Samples wait in queued_ as indexes into the value list. emit sends them within the room
 * it is given, adding a round of every streamed value at the configured rate, or flooding with
 * ever-changing values. nextDue tells the loop when emit next has something to send, and control
 * changes values, queues bursts and switches the rate.
 */
#include "Streams.h"

#include <time.h>

#include <algorithm>
#include <cstdio>

namespace wfsim {

namespace {

constexpr uint8_t kCmdStreamControl = 0x5D;
constexpr uint8_t kOptionEnable = 1;  // set: subscribe the key; get: whether anything is streamed
constexpr uint8_t kOptionDisable = 2;
// A sample carries its index with this bit set in the third byte.
constexpr uint8_t kUeiStream = 0x40;
// In a key, this byte matches any command, option or index.
constexpr uint8_t kAny = 0xFF;
constexpr unsigned kHighestRate = 100000;
constexpr unsigned long kLongestBurst = 1000000;
constexpr size_t kLongestByteSample = 23;  // header, type and trailer take the rest of a packet

// Sample types: 1-3 a value of 8, 16 or 32 bits, 5-7 the same after a subindex, 4 a byte string.
uint8_t _type(unsigned bits, bool subindexed) {
  // Example: 16 bits after a subindex gives type 2 + 4 = 6; a byte string gives 4.
  if (bits == 0) return 4;
  const uint8_t type = bits == 8 ? 1 : bits == 16 ? 2 : 3;
  return subindexed ? static_cast<uint8_t>(type + 4) : type;
}

// The module's clock in microseconds: the monotonic clock, which the host's
// processes on this machine share, so a sample's age can be measured.
uint64_t _micros() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

// Shift 24 selects the module byte, 16 the command, 8 the option and 0 the index.
uint8_t _keyByte(uint32_t key, unsigned shift) { return static_cast<uint8_t>(key >> shift); }

std::string _hex32(uint32_t value) {
  char text[12];
  snprintf(text, sizeof text, "%08X", value);
  return text;
}

// Base 0 accepts 0x and leading-zero octal forms. All of the text must be used, and a leading '-'
// is refused because stoul would wrap it. Empty text throws inside stoul and yields none.
std::optional<unsigned long> _number(const std::string& text, unsigned long max) {
  try {
    size_t used = 0;
    const unsigned long value = std::stoul(text, &used, 0);
    if (used == text.size() && text[0] != '-' && value <= max) return value;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

Streams::Streams(const ModuleConfig& config, ModuleJournal& journal) : address_(config.address), journal_(journal) {
  const nlohmann::json& streams = config.raw["streams"];
  const std::string field = config.serialText() + " streams";
  if (!streams.is_object()) throw ConfigError(field + ": expected an object");
  // "max" floods; a number up to 100000 is rounds per second; without "rate", samples go out only
  // on start, change and burst.
  if (streams.contains("rate")) {
    const nlohmann::json& rate = streams["rate"];
    if (rate.is_string() && rate.get<std::string>() == "max")
      flood_ = true;
    else
      rate_ = static_cast<unsigned>(parseUnsigned(rate, field + ".rate", kHighestRate));
  }
  const nlohmann::json& values = streams.contains("values") ? streams["values"] : nlohmann::json::array();
  if (!values.is_array()) throw ConfigError(field + ".values: expected a list");
  for (size_t i = 0; i < values.size(); ++i) {
    const nlohmann::json& entry = values[i];
    const std::string where = field + ".values[" + std::to_string(i) + "]";
    if (!entry.is_object() || !entry.contains("command") || !entry.contains("option")) {
      throw ConfigError(where + ": expected an object with \"command\" and \"option\"");
    }
    Value value;
    // Commands stop at 254 because a key byte of 0xFF matches any command.
    value.command = static_cast<uint8_t>(parseUnsigned(entry["command"], where + ".command", 254));
    value.option = static_cast<uint8_t>(parseUnsigned(entry["option"], where + ".option", kUeiOptionMask));
    if (entry.contains("index")) {
      value.index = static_cast<uint8_t>(parseUnsigned(entry["index"], where + ".index", kUeiIndexMask));
    }
    if (entry.contains("subindex")) {
      value.subindex = static_cast<uint8_t>(parseUnsigned(entry["subindex"], where + ".subindex", 255));
    }
    // A byte string (type 4) has no number and no bits; a numeric value defaults to 32 bits and to
    // 0.
    if (entry.contains("bytes")) {
      value.bits = 0;
      value.bytes = configBytes(entry["bytes"], where + ".bytes", kLongestByteSample);
    } else {
      if (entry.contains("bits")) value.bits = static_cast<unsigned>(parseUnsigned(entry["bits"], where + ".bits", 32));
      if (value.bits != 8 && value.bits != 16 && value.bits != 32) throw ConfigError(where + ".bits: expected 8, 16 or 32");
      if (entry.contains("value")) {
        // 32 bits is special-cased because 1u << 32 is undefined; 8 bits allows up to 255 and 16
        // bits up to 65535.
        const uint64_t largest = value.bits == 32 ? UINT32_MAX : (1u << value.bits) - 1;
        value.value = static_cast<uint32_t>(parseUnsigned(entry["value"], where + ".value", largest));
      }
    }
    values_.push_back(std::move(value));
  }
}

bool Streams::covers(uint32_t key, const Value& value) const {
  const auto element = [&](unsigned shift, uint8_t actual) {
    const uint8_t wanted = _keyByte(key, shift);
    return wanted == kAny || wanted == actual;
  };
  // The module byte must equal this module exactly (no wildcard there) and the subindex plays no
  // part. Example: on module 5, key 0x05FF0100 covers every value with option 1 and index 0.
  return _keyByte(key, 24) == address_ && element(16, value.command) && element(8, value.option) &&
         element(0, value.index);
}

bool Streams::streamed(const Value& value) const {
  return std::any_of(subscriptions_.begin(), subscriptions_.end(),
                     [&](uint32_t key) { return covers(key, value); });
}

// Layout: command, option, index with 0x40, type; then the raw bytes, or the optional subindex, an
// 8-byte microsecond time and the value in bits/8 bytes, most significant first.
Packet Streams::sample(const Value& value) const {
  const uint8_t type = _type(value.bits, value.subindex.has_value());
  std::vector<uint8_t> data{value.command, value.option, static_cast<uint8_t>(value.index | kUeiStream), type};
  // Most significant byte first.
  const auto put = [&data](uint64_t number, unsigned bytes) {
    for (unsigned i = bytes; i-- > 0;) data.push_back(static_cast<uint8_t>(number >> (8 * i)));
  };
  if (value.bits == 0) {
    data.insert(data.end(), value.bytes.begin(), value.bytes.end());
  } else {
    if (value.subindex) data.push_back(*value.subindex);
    put(_micros(), 8);
    put(value.value, value.bits / 8);
  }
  data.push_back(0);  // sequence 0, nothing follows
  return Packet{address_, std::move(data)};
}

bool Streams::handle(const Packet& request, std::vector<Packet>& replies) {
  std::optional<UeiRequest> uei = UeiRequest::parse(request.data);
  if (!uei || uei->command != kCmdStreamControl) return false;
  // A get of option 1 with no value answers 1 when any key is subscribed, else 0.
  if (!uei->set && uei->option == kOptionEnable && uei->value.empty()) {
    replies.push_back(ueiGetReply(address_, *uei, {static_cast<uint8_t>(subscriptions_.empty() ? 0 : 1)}));
    return true;
  }
  // Any other get, or a set of an option other than 1 and 2, is refused.
  if (!uei->set || (uei->option != kOptionEnable && uei->option != kOptionDisable)) {
    replies.push_back(ueiErrorReply(address_, *uei, aErrInvalidOption));
    return true;
  }
  if (uei->value.size() != 4) {
    replies.push_back(ueiErrorReply(address_, *uei, aErrSize));
    return true;
  }
  // The first byte is the module, the last the index.
  const uint32_t key = fromBigEndian(uei->value, 0, 4);
  if (uei->option == kOptionDisable) {
    // A disable takes every subscription it covers with it.
    std::erase_if(subscriptions_, [&](uint32_t held) {
      for (unsigned shift : {0u, 8u, 16u, 24u}) {
        if (_keyByte(key, shift) != kAny && _keyByte(key, shift) != _keyByte(held, shift)) return false;
      }
      return true;
    });
    // Queued samples of values that no remaining key covers are dropped; a disable is answered
    // with success even when it removed nothing.
    std::erase_if(queued_, [&](size_t value) { return !streamed(values_[value]); });
    journal_.notes.push_back("stream off " + _hex32(key));
    replies.push_back(ueiSetReply(address_, *uei));
    return true;
  }
  // Collected before the key is added, so only values not already streamed get a first sample.
  std::vector<size_t> starting;
  for (size_t i = 0; i < values_.size(); ++i) {
    if (covers(key, values_[i]) && !streamed(values_[i])) starting.push_back(i);
  }
  // A key that covers no value, for instance one naming another module, is refused and not
  // recorded.
  const bool known = std::any_of(values_.begin(), values_.end(), [&](const Value& value) { return covers(key, value); });
  if (!known) {
    journal_.notes.push_back("stream of " + _hex32(key) + " refused: no such value");
    replies.push_back(ueiErrorReply(address_, *uei, aErrNotFound));
    return true;
  }
  // A repeated key is stored once but still answered with success.
  if (std::find(subscriptions_.begin(), subscriptions_.end(), key) == subscriptions_.end()) subscriptions_.push_back(key);
  // A value starts streaming with its current sample.
  queued_.insert(queued_.end(), starting.begin(), starting.end());
  journal_.notes.push_back("stream on " + _hex32(key));
  replies.push_back(ueiSetReply(address_, *uei));
  return true;
}

void Streams::queueRound() {
  for (size_t i = 0; i < values_.size(); ++i) {
    if (streamed(values_[i])) queued_.push_back(i);
  }
}

void Streams::emit(uint64_t now, size_t room, std::vector<Packet>& out) {
  // The first round goes out at once (nextRoundMs_ starts at 0). The step is 1000 / rate ms but at
  // least 1: rate 3 gives 333 ms, and any rate above 500 gives 1 ms. Taking at least now + 1 keeps
  // a late loop from sending a run of catch-up rounds.
  if (rate_ > 0 && now >= nextRoundMs_ && !subscriptions_.empty()) {
    queueRound();
    nextRoundMs_ = std::max(nextRoundMs_ + std::max(1000u / rate_, 1u), now + 1);
  }
  size_t taken = 0;
  // Queued samples go first; flooding only fills the room they leave.
  for (; taken < room && !queued_.empty(); ++taken) {
    out.push_back(sample(values_[queued_.front()]));
    queued_.pop_front();
  }
  // Flooding: every subscribed value in turn, each sample a new value.
  for (size_t tried = 0; flood_ && taken < room && tried < values_.size(); ++tried) {
    Value& value = values_[nextFlood_];
    nextFlood_ = (nextFlood_ + 1) % values_.size();
    if (!streamed(value) || value.bits == 0) continue;
    // The value wraps at its width: an 8-bit 255 becomes 0; 32-bit values wrap as uint32_t.
    value.value = value.bits == 32 ? value.value + 1 : (value.value + 1) & ((1u << value.bits) - 1);
    out.push_back(sample(value));
    ++taken;
    tried = 0;
  }
  // Counts queued and flood samples alike.
  sent_ += taken;
}

std::optional<uint64_t> Streams::nextDue(uint64_t now) const {
  // Due at once while samples are queued, or while flooding with any subscription.
  if (!queued_.empty() || (flood_ && !subscriptions_.empty())) return now;
  if (rate_ > 0 && !subscriptions_.empty()) return nextRoundMs_;
  return std::nullopt;
}

std::vector<std::string> Streams::status() const {
  std::string keys;
  for (uint32_t key : subscriptions_) keys += (keys.empty() ? "" : ",") + _hex32(key);
  // Prints subscribed keys as 8 hex digits, or "-" when there are none, followed by the sent and
  // queued counts.
  return {"streams subscriptions=" + (keys.empty() ? std::string("-") : keys) + " sent=" + std::to_string(sent_) +
              " queued=" + std::to_string(queued_.size()),
          "ok"};
}

std::optional<std::vector<std::string>> Streams::control(const std::string& command,
                                                         const std::vector<std::string>& args) {
  if (command == "streams" && args.empty()) return status();
  if (command != "stream") return std::nullopt;
  const std::string what = args.empty() ? "" : args[0];
  if (what == "set" && args.size() == 3) {
    // With no values the bound wraps to the largest number, which is why the emptiness test below
    // is needed.
    const std::optional<unsigned long> position = _number(args[1], values_.size() - 1);
    const std::optional<unsigned long> value = _number(args[2], UINT32_MAX);
    if (values_.empty() || !position || !value) return std::vector<std::string>{"error: expected stream set POSITION VALUE"};
    Value& changed = values_[*position];
    const bool differs = changed.value != *value;
    changed.value = static_cast<uint32_t>(*value);
    // Only a real change of a streamed value sends a sample; setting the same value sends nothing.
    if (differs && streamed(changed)) queued_.push_back(*position);
    return std::vector<std::string>{"ok"};
  }
  if (what == "burst" && args.size() == 2) {
    const std::optional<unsigned long> count = _number(args[1], kLongestBurst);
    std::vector<size_t> live;
    for (size_t i = 0; i < values_.size(); ++i) {
      if (streamed(values_[i]) && values_[i].bits != 0) live.push_back(i);
    }
    if (!count) return std::vector<std::string>{"error: expected stream burst N (up to 1000000)"};
    if (live.empty()) return std::vector<std::string>{"error: no value is streamed"};
    // Samples cycle through the streamed numeric values: 5 with values 0 and 2 streamed queues 0,
    // 2, 0, 2, 0, sent later as room allows.
    for (unsigned long i = 0; i < *count; ++i) queued_.push_back(live[i % live.size()]);
    return std::vector<std::string>{"ok"};
  }
  if (what == "rate" && args.size() == 2) {
    // "max" floods and stops the rounds, while a number stops flooding; a rate of 0 leaves samples
    // only on start, change and burst.
    if (args[1] == "max") {
      flood_ = true;
      rate_ = 0;
      return std::vector<std::string>{"ok"};
    }
    const std::optional<unsigned long> rate = _number(args[1], kHighestRate);
    if (!rate) return std::vector<std::string>{"error: expected stream rate HZ (up to 100000) or max"};
    flood_ = false;
    rate_ = static_cast<unsigned>(*rate);
    return std::vector<std::string>{"ok"};
  }
  return std::vector<std::string>{"error: expected stream set|burst|rate ..."};
}

}  // namespace wfsim
