/*
 * Simulates the upgrade command and its loader as a state machine over inLoader_, prepared_,
 * pending_ and sum_. handle dispatches on the sub-command byte. PREPARE opens a portion at an
 * address. DATA or a byte-string set adds bytes and updates the running sum. WRITE records the
 * portion and moves to the next address. LOAD enters the loader and REBOOT leaves it. Outside the
 * loader, a prepared block is recorded as loader code instead of being written. Fault switches,
 * checked through fires, change replies, and effects on the link go into the journal as leave,
 * lateMs and runNew.
 */
#include "Upgrade.h"

#include <cstdio>
#include <fstream>

namespace wfsim {

namespace {

constexpr uint8_t kCmdUpgrade = 0x5F;
constexpr uint8_t kInit = 0;
constexpr uint8_t kData = 1;
constexpr uint8_t kLoad = 2;
constexpr uint8_t kPrepare = 3;
constexpr uint8_t kSum = 4;
constexpr uint8_t kWrite = 5;
constexpr uint8_t kReboot = 6;
constexpr uint8_t kStatus = 7;
constexpr uint8_t kOptionDataBytes = 10;
constexpr uint8_t kRefused = 1;
constexpr size_t kLongestDataPayload = 26;
constexpr unsigned kLateReplyMs = 1500;  // longer than a host waits for an answer

struct FaultName {
  const char* name;
  Upgrade::Fault fault;
};
// Maps each description name to its fault; fires also uses it to name the fault in the journal
// note.
constexpr FaultName kFaultNames[] = {
    {"wrong_sum", Upgrade::Fault::WrongSum},         {"short_count", Upgrade::Fault::ShortCount},
    {"late_reply", Upgrade::Fault::LateReply},
    {"silent_load", Upgrade::Fault::SilentLoad},     {"drop_mid_block", Upgrade::Fault::DropMidBlock},
    {"refuse_prepare", Upgrade::Fault::RefusePrepare}, {"refuse_write", Upgrade::Fault::RefuseWrite},
    {"ignore_reboot", Upgrade::Fault::IgnoreReboot}, {"no_return", Upgrade::Fault::NoReturn},
    {"gone_at_init", Upgrade::Fault::GoneAtInit},     {"gone_at_prepare", Upgrade::Fault::GoneAtPrepare},
    {"gone_at_data", Upgrade::Fault::GoneAtData},     {"gone_at_sum", Upgrade::Fault::GoneAtSum},
    {"gone_at_load", Upgrade::Fault::GoneAtLoad},
};

// Returns the matching allowed literal, or throws listing every choice, e.g. expected one of
// "once", "always", "off".
std::string _text(const nlohmann::json& value, const std::string& field, std::initializer_list<const char*> allowed) {
  if (value.is_string()) {
    for (const char* word : allowed) {
      if (value.get<std::string>() == word) return word;
    }
  }
  std::string list;
  for (const char* word : allowed) list += std::string(list.empty() ? "" : ", ") + "\"" + word + "\"";
  throw ConfigError(field + ": expected one of " + list);
}

}  // namespace

Upgrade::Upgrade(const ModuleConfig& config, ModuleJournal& journal)
    : config_(config),
      journal_(journal),
      loaderSerial_(config.serialText()),
      afterBuild_(config.build),
      afterVersion_(config.version) {
  const nlohmann::json& raw = config.raw["upgrade"];
  const std::string field = config.serialText() + ".upgrade";
  if (!raw.is_object()) throw ConfigError(field + ": expected an object");
  if (raw.contains("load_base")) loadBase_ = static_cast<uint32_t>(parseUnsigned(raw["load_base"], field + ".load_base", UINT32_MAX));
  if (raw.contains("block_size")) blockSize_ = static_cast<uint16_t>(parseUnsigned(raw["block_size"], field + ".block_size", 65535));
  if (raw.contains("uei_bytes")) {
    if (!raw["uei_bytes"].is_boolean()) throw ConfigError(field + ".uei_bytes: expected true or false");
    offersBytes_ = raw["uei_bytes"].get<bool>();
  }
  if (raw.contains("in_loader")) {  // a live loader started by a boot ROM runs from the start
    if (!raw["in_loader"].is_boolean()) throw ConfigError(field + ".in_loader: expected true or false");
    inLoader_ = raw["in_loader"].get<bool>();
  }
  if (raw.contains("load")) restartAtLoad_ = _text(raw["load"], field + ".load", {"answer", "restart"}) == "restart";
  if (raw.contains("loader_serial")) {
    if (_text(raw["loader_serial"], field + ".loader_serial", {"own", "deaddead"}) == "deaddead") {
      loaderSerial_ = "DEADDEAD";
    }
  }
  if (raw.contains("restart_ms")) restartMs_ = static_cast<unsigned>(parseUnsigned(raw["restart_ms"], field + ".restart_ms", 60000));
  if (raw.contains("image")) {
    if (!raw["image"].is_string()) throw ConfigError(field + ".image: expected a path");
    imagePath_ = raw["image"].get<std::string>();
  }
  if (raw.contains("after")) {
    const nlohmann::json& after = raw["after"];
    if (!after.is_object()) throw ConfigError(field + ".after: expected {\"build\": ..., \"version\": ...}");
    if (after.contains("build")) afterBuild_ = static_cast<uint32_t>(parseUnsigned(after["build"], field + ".after.build", UINT32_MAX));
    if (after.contains("version")) afterVersion_ = parseVersion(after["version"], field + ".after.version");
  }
  if (raw.contains("faults")) {
    const nlohmann::json& faults = raw["faults"];
    if (!faults.is_object()) throw ConfigError(field + ".faults: expected an object");
    for (const auto& [name, mode] : faults.items()) {
      const FaultName* known = nullptr;
      for (const FaultName& entry : kFaultNames) {
        if (name == entry.name) known = &entry;
      }
      if (known == nullptr) throw ConfigError(field + ".faults." + name + ": no such fault switch");
      const std::string how = _text(mode, field + ".faults." + name, {"once", "always", "off"});
      // Any other string has already been refused by _text, so "off" is the only remaining case.
      faults_[known->fault] = how == "once" ? FaultMode::Once : how == "always" ? FaultMode::Always : FaultMode::Off;
    }
  }
}

void Upgrade::describe(UeiCatalog& catalog) const {
  catalog.addClass(kCmdUpgrade, 1);
  if (offersBytes_) catalog.addOption(kCmdUpgrade, kOptionDataBytes, UeiCatalog::kSet);
}

// A "once" switch turns itself off as it fires, so the next check returns false. "always" stays
// on. Each firing leaves a journal note.
bool Upgrade::fires(Fault fault) {
  auto found = faults_.find(fault);
  if (found == faults_.end() || found->second == FaultMode::Off) return false;
  if (found->second == FaultMode::Once) found->second = FaultMode::Off;
  for (const FaultName& entry : kFaultNames) {
    if (entry.fault == fault) journal_.notes.push_back(std::string("upgrade fault ") + entry.name);
  }
  return true;
}

// Prefixes the command and STATUS bytes: status({0}) gives 5F 07 00.
Packet Upgrade::status(std::vector<uint8_t> values) const {
  values.insert(values.begin(), {kCmdUpgrade, kStatus});
  return Packet{config_.address, std::move(values)};
}

bool Upgrade::gone(uint8_t sub) {
  Fault fault;
  switch (sub) {
    case kInit: fault = Fault::GoneAtInit; break;
    case kLoad: fault = Fault::GoneAtLoad; break;
    // Like the other switches of the transfer, these act on the firmware stage.
    case kPrepare: fault = Fault::GoneAtPrepare; break;
    case kData:
    // The byte-string set of the data option counts as DATA for the gone_at_data switch.
    case kOptionDataBytes | kUeiSet: fault = Fault::GoneAtData; break;
    case kSum: fault = Fault::GoneAtSum; break;
    default: return false;
  }
  const bool transfer = sub != kInit && sub != kLoad;
  // Transfer sub-commands only trip their switch inside the loader. Short-circuiting keeps fires
  // from running there, so a "once" switch is not spent before the loader starts.
  if ((transfer && !inLoader_) || !fires(fault)) return false;
  // The module leaves with returns false, so it stays gone, and this request gets no reply.
  journal_.leave = LinkLeave{loaderSerial_, false, 0};
  return true;
}

bool Upgrade::handle(const Packet& request, std::vector<Packet>& replies) {
  const std::vector<uint8_t>& data = request.data;
  if (data.size() < 2 || data[0] != kCmdUpgrade) return false;
  if (gone(data[1])) return true;  // nothing answers: the module left for good
  // Checked before the switch, so the byte-string set always goes to dataUei.
  if (data[1] == (kOptionDataBytes | kUeiSet)) {
    dataUei(request, replies);
    return true;
  }
  switch (data[1]) {
    case kInit:
      replies.push_back(Packet{config_.address, {kCmdUpgrade, kInit}});
      // The load base follows as four big-endian bytes: the default 0x20000000 gives 20 00 00 00.
      for (uint8_t byte : bigEndian(loadBase_, 4)) replies.back().data.push_back(byte);
      return true;
    case kData:
      this->data(data, replies);
      return true;
    case kLoad:
      load(replies);
      return true;
    case kPrepare:
      prepare(data, replies);
      return true;
    case kSum: {
      uint32_t sum = sum_;
      // Only the reported sum is off by one; sum_ itself stays right for later SUM requests.
      if (inLoader_ && fires(Fault::WrongSum)) sum += 1;
      std::vector<uint8_t> values{0};
      for (uint8_t byte : bigEndian(sum, 4)) values.push_back(byte);
      replies.push_back(status(values));
      journal_.notes.push_back("upgrade sum " + std::to_string(pending_.bytes.size()) + " bytes");
      return true;
    }
    case kWrite:
      write(data, replies);
      return true;
    case kReboot:
      reboot();
      return true;
    // Unknown sub-commands return false so other handlers may take the packet.
    default:
      return false;
  }
}

void Upgrade::prepare(const std::vector<uint8_t>& data, std::vector<Packet>& replies) {
  // PREPARE must be seven bytes long, with the block address at bytes 3 to 6. A refusal answers
  // status 1 with a zero block size.
  if (data.size() != 7 || (inLoader_ && fires(Fault::RefusePrepare))) {
    replies.push_back(status({kRefused, 0, 0}));
    return;
  }
  // Records a pending loader block before pending_ is replaced below.
  keepLoaderBlock();
  prepared_ = true;
  pending_ = Portion{fromBigEndian(data, 3, 4), {}};
  sum_ = 0;
  dataPackets_ = 0;
  // The block size goes back as two big-endian bytes: 1024 gives 04 00.
  replies.push_back(status({0, static_cast<uint8_t>(blockSize_ >> 8), static_cast<uint8_t>(blockSize_)}));
  journal_.notes.push_back("upgrade prepare " + std::string(inLoader_ ? "firmware" : "loader") + " block at " +
                           std::to_string(pending_.address));
}

void Upgrade::accept(const uint8_t* bytes, size_t count) {
  pending_.bytes.insert(pending_.bytes.end(), bytes, bytes + count);
  for (size_t i = 0; i < count; ++i) sum_ += bytes[i];
}

void Upgrade::data(const std::vector<uint8_t>& data, std::vector<Packet>& replies) {
  // handle guarantees at least two bytes, so payload cannot wrap.
  const size_t payload = data.size() - 2;
  if (!prepared_ || payload == 0 || payload > kLongestDataPayload) {
    // A count of 0 tells the host that nothing was taken.
    replies.push_back(Packet{config_.address, {kCmdUpgrade, kData, 0}});
    return;
  }
  // The faults that strike in the middle of a firmware portion strike at its second packet.
  const bool midPortion = inLoader_ && ++dataPackets_ == 2;
  if (midPortion && fires(Fault::DropMidBlock)) {
    // The module loses its link: what it had of the portion is gone, and
    // nothing answers this packet.
    prepared_ = false;
    pending_.bytes.clear();
    journal_.leave = LinkLeave{loaderSerial_, true, 0};
    return;
  }
  uint8_t taken = static_cast<uint8_t>(payload);
  if (inLoader_ && fires(Fault::ShortCount)) {
    // A full 26-byte packet is reported as 25. None of its bytes are kept or summed.
    taken = static_cast<uint8_t>(payload - 1);  // reported short; the host sends the packet again
  } else {
    accept(data.data() + 2, payload);
    // The module stalls: this answer and every one after it leave late.
    if (midPortion && fires(Fault::LateReply)) journal_.lateMs = kLateReplyMs;
  }
  replies.push_back(Packet{config_.address, {kCmdUpgrade, kData, taken}});
}

void Upgrade::dataUei(const Packet& request, std::vector<Packet>& replies) {
  std::optional<UeiRequest> uei = UeiRequest::parse(request.data);
  // A request that does not parse as a UEI set gets no reply.
  if (!uei) return;
  if (!offersBytes_) {
    replies.push_back(ueiErrorReply(config_.address, *uei, aErrInvalidOption));
    return;
  }
  ByteStringReceiver::Outcome outcome = run_.add(uei->value);
  if (!outcome.complete) return;
  aErr error = outcome.error;
  // A complete string sent before any PREPARE has nowhere to go, so it is refused with a mode
  // error.
  if (error == aErrNone && !prepared_) error = aErrMode;
  if (error != aErrNone) {
    replies.push_back(ueiErrorReply(config_.address, *uei, error));
    return;
  }
  accept(outcome.bytes.data(), outcome.bytes.size());
  replies.push_back(ueiSetReply(config_.address, *uei));
}

void Upgrade::write(const std::vector<uint8_t>& data, std::vector<Packet>& replies) {
  // WRITE must be four bytes, with the byte count at bytes 2 and 3; any other length counts as 0.
  const size_t count = data.size() == 4 ? fromBigEndian(data, 2, 2) : 0;
  // The count must match the bytes held. With 1024 pending, a WRITE of 1000 is refused and keeps
  // the bytes. RefuseWrite is only checked when everything else passes.
  if (!inLoader_ || !prepared_ || count != pending_.bytes.size() || fires(Fault::RefuseWrite)) {
    replies.push_back(status({kRefused}));
    return;
  }
  record("firmware", pending_);
  // prepared_ stays true, so the next DATA continues at the following address without a new
  // PREPARE. After 1024 bytes at 0x20000000, the next portion starts at 0x20000400.
  pending_ = Portion{pending_.address + static_cast<uint32_t>(count), {}};
  sum_ = 0;
  dataPackets_ = 0;
  replies.push_back(status({0}));
}

void Upgrade::keepLoaderBlock() {
  // Outside the loader, a block counts as loader code and is kept when it ends; inside the loader,
  // only WRITE records bytes.
  if (!inLoader_ && prepared_) record("loader", pending_);
  prepared_ = false;
}

void Upgrade::load(std::vector<Packet>& replies) {
  keepLoaderBlock();
  inLoader_ = true;
  journal_.notes.push_back("upgrade loader started");
  if (restartAtLoad_) {
    // With restartAtLoad_ set, LOAD gets no reply: the link drops and the loader comes back after
    // restartMs_.
    journal_.leave = LinkLeave{loaderSerial_, true, restartMs_};
    return;
  }
  // SilentLoad still enters the loader but sends no reply.
  if (fires(Fault::SilentLoad)) return;
  replies.push_back(Packet{config_.address, {kCmdUpgrade, kLoad}});
}

void Upgrade::reboot() {
  // An ignored reboot changes nothing and answers nothing.
  if (fires(Fault::IgnoreReboot)) return;
  prepared_ = false;
  inLoader_ = false;
  pending_ = Portion{};
  journal_.notes.push_back("upgrade reboot into build " + std::to_string(afterBuild_));
  journal_.runNew = std::make_pair(afterBuild_, afterVersion_);
  // The module comes back under its own serial text, not the loader's. NoReturn keeps it away for
  // good.
  journal_.leave = LinkLeave{config_.serialText(), !fires(Fault::NoReturn), restartMs_};
}

void Upgrade::record(const char* kind, const Portion& portion) {
  char address[16];
  // The address is written as eight hex digits, e.g. 0x20000400.
  snprintf(address, sizeof address, "0x%08X", portion.address);
  journal_.notes.push_back(std::string("upgrade ") + kind + " " + address + " " +
                           std::to_string(portion.bytes.size()) + " bytes");
  if (imagePath_.empty()) return;
  std::ofstream image(imagePath_, std::ios::app);
  image << kind << ' ' << address << ' ' << hexBytes(portion.bytes, "") << '\n';
  // Write failures only leave a note; the upgrade goes on.
  if (!image.flush()) journal_.notes.push_back("upgrade image file " + imagePath_ + " cannot be written");
}

}  // namespace wfsim
