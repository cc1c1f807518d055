// The virtual bus's model: the devices plugged into it, their attaching and
// detaching, claims, bulk transfers and HID reports as the host processes
// ask for them, and the bus's control commands.
#include <algorithm>
#include <cstdio>
#include <sstream>

#include "VirtualBusState.h"

namespace wfsim {

using vbus::Reader;
using vbus::Type;
using vbus::Writer;

namespace {

// The string index announced for every USB device in list replies; String requests for any other
// index are stalled.
constexpr uint8_t kSerialStringIndex = 3;
// Cap on each slot's recorded OUT transfer sizes; past it the oldest is dropped.
constexpr size_t kMaxRecordedTransfers = 1000;

const char* const kHelp[] = {
    "usb list                    the devices on the bus",
    "usb detach NAME             unplug the device",
    "usb attach NAME [SERIAL]    plug it in again, optionally presenting another serial string",
    "usb loader NAME [deaddead]  restart into the loader: unplug, back under its serial or DEADDEAD",
    "usb reboot NAME             unplug, back under its own serial after the restart delay",
    "usb busy NAME on|off        refuse claims as busy (another program holds it)",
    "usb deny NAME on|off        refuse opening it (no permission on its device node)",
    "usb stall NAME in|out       halt that endpoint until a host clears it",
    "usb transfers NAME          the sizes of the OUT transfers since it was attached",
};

std::string _ids(const BusIdentity& identity) {
  char text[16];
  snprintf(text, sizeof text, "%04X:%04X", identity.vendor, identity.product);
  return text;
}

// Searches the endpoints of all settings and returns the first whose address matches, or null.
const BusEndpoint* _endpoint(const BusIdentity& identity, uint8_t address) {
  for (const BusSetting& setting : identity.settings) {
    for (const BusEndpoint& endpoint : setting.endpoints) {
      if (endpoint.address == address) return &endpoint;
    }
  }
  return nullptr;
}

bool _hasInterface(const BusIdentity& identity, uint8_t number) {
  return std::any_of(identity.settings.begin(), identity.settings.end(),
                     [number](const BusSetting& setting) { return setting.interfaceNumber == number; });
}

// A wait of 0 and any wait above vbus::kLongestWaitMs both give vbus::kLongestWaitMs; smaller
// values pass unchanged.
uint32_t _cappedWait(uint32_t ms) {
  // As libusb has it, 0 waits without limit; here the protocol's longest wait bounds it.
  return ms == 0 ? vbus::kLongestWaitMs : std::min(ms, vbus::kLongestWaitMs);
}

}  // namespace

void VirtualBus::plug(BusDevice& device) {
  // Slots live behind unique_ptr so Slot pointers stay valid as the vector grows.
  auto slot = std::make_unique<Slot>();
  slot->device = &device;
  slots_.push_back(std::move(slot));
  // Every new device starts attached, under the serial of its own identity.
  attach(*slots_.back(), device.identity().serial);
}

void VirtualBus::plugModule(UsbTransport& port) {
  plug(port);
  const std::string name = port.name();
  const std::string serial = port.identity().serial;
  // Name and serial are copied into the hook, so a plain disconnect returns under the serial the
  // port had when it was plugged.
  port.onDisconnect = [this, name, serial] { restart(name, serial); };
  // A leave takes both its serial and whether it returns from the LinkLeave.
  port.onLeave = [this, name](const LinkLeave& how) { restart(name, how.serial, how.returns); };
}

void VirtualBus::unplug(const BusDevice& device) {
  for (auto it = slots_.begin(); it != slots_.end(); ++it) {
    if ((*it)->device != &device) continue;
    if ((*it)->id != 0) detach(**it);
    if (auto* port = dynamic_cast<UsbTransport*>((*it)->device)) {
      // Clearing the hooks stops the port from calling back into this bus; from then on it handles
      // disconnects by itself.
      port->onDisconnect = nullptr;
      port->onLeave = nullptr;
    }
    // Erasing the slot also destroys a device the bus owns; only the first matching slot is
    // removed.
    slots_.erase(it);
    return;
  }
}

void VirtualBus::plug(std::unique_ptr<BusDevice> owned) {
  // The reference is taken before the move so plug can store a pointer; ownership then goes to the
  // slot plug just added.
  BusDevice& device = *owned;
  plug(device);
  slots_.back()->owned = std::move(owned);
}

std::string VirtualBus::readyLine() const { return "vbus " + path_; }

void VirtualBus::note(const Slot& slot, const std::string& text) { log_.note(slot.device->name(), "vbus", text); }

void VirtualBus::attach(Slot& slot, const std::string& serial) {
  // Each attach takes the next id from a counter that only counts up, so a session still holding
  // the id from before a reattach finds no device.
  slot.id = nextId_++;
  slot.serial = serial;
  // Clearing the pending return keeps tick from attaching the slot a second time.
  slot.reattachAt.reset();
  slot.outTransfers.clear();
  note(slot, "attached " + _ids(slot.device->identity()) + " serial " + serial);
}

void VirtualBus::detach(Slot& slot) {
  // Sessions that held the device keep their old id, which no longer
  // matches: every request of theirs, waiting ones too, finds no device.
  slot.id = 0;
  slot.claimer = 0;
  slot.token = 0;
  slot.hidHolder = 0;
  slot.haltIn = slot.haltOut = false;
  slot.device->detached();
  note(slot, "detached");
}

VirtualBus::Slot* VirtualBus::slotById(uint32_t id) {
  // Id 0 marks a detached slot, so it is never looked up.
  if (id == 0) return nullptr;
  for (const std::unique_ptr<Slot>& slot : slots_) {
    if (slot->id == id) return slot.get();
  }
  return nullptr;
}

VirtualBus::Slot* VirtualBus::slotByName(const std::string& name) {
  for (const std::unique_ptr<Slot>& slot : slots_) {
    // Detached slots are found too; the first slot with the name wins.
    if (slot->device->name() == name) return slot.get();
  }
  return nullptr;
}

bool VirtualBus::restart(const std::string& name, const std::string& serial, bool returns) {
  Slot* slot = slotByName(name);
  if (slot == nullptr) return false;
  if (slot->id != 0) detach(*slot);
  // Any earlier pending return is cancelled; with returns false the slot stays detached until a
  // usb attach command. Example: restartMs_ 300 and a current time of 1000 put the return at 1300,
  // taken by the first tick at or after it.
  slot->reattachAt.reset();
  if (returns) slot->reattachAt = nowMs() + restartMs_;
  slot->reattachSerial = serial;
  return true;
}

void VirtualBus::tick(uint64_t now) {
  for (const std::unique_ptr<Slot>& slot : slots_) {
    // attach resets reattachAt, so each due slot is attached once.
    if (slot->reattachAt && now >= *slot->reattachAt) attach(*slot, slot->reattachSerial);
  }
  for (const std::unique_ptr<Session>& session : sessions_) {
    // A finished wait frees the session, so serve goes on with the requests it holds behind it.
    if (session->waiting && complete(*session, now)) serve(*session);
  }
  // Sessions that ended are dropped here, outside every handler.
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    Session& session = **it;
    // A negative fd marks a session that has ended.
    if (session.fd < 0) {
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

void VirtualBus::list(Session& session) {
  Writer out;
  std::vector<const Slot*> attached;
  // Only attached slots are listed, each under its current id.
  for (const std::unique_ptr<Slot>& slot : slots_) {
    if (slot->id != 0) attached.push_back(slot.get());
  }
  // Reply layout: a u16 device count, then per device its id, kind, vendor, product, serial string
  // index (0 for non-USB), settings count, and per setting its interface fields and its endpoints
  // as address, attributes and packet size.
  out.u16(static_cast<uint16_t>(attached.size()));
  for (const Slot* slot : attached) {
    const BusIdentity& identity = slot->device->identity();
    out.u32(slot->id).u8(static_cast<uint8_t>(identity.kind)).u16(identity.vendor).u16(identity.product);
    out.u8(identity.kind == vbus::DeviceKind::Usb ? kSerialStringIndex : 0);
    out.u8(static_cast<uint8_t>(identity.settings.size()));
    for (const BusSetting& setting : identity.settings) {
      out.u8(setting.interfaceNumber).u8(setting.alternate).u8(setting.interfaceClass).u8(setting.subClass);
      out.u8(setting.protocol).u8(static_cast<uint8_t>(setting.endpoints.size()));
      for (const BusEndpoint& endpoint : setting.endpoints) {
        out.u8(endpoint.address).u8(endpoint.attributes).u16(endpoint.maxPacketSize);
      }
    }
  }
  reply(session, static_cast<uint8_t>(Type::List), 0, out.data());
}

void VirtualBus::handle(Session& session, uint8_t type, Reader& request) {
  auto answer = [&](int32_t status, const std::vector<uint8_t>& data = {}) { reply(session, type, status, data); };
  // Looked up before the switch from the device the session has open; Open, Bind and HidOpen look
  // up their own target instead.
  Slot* slot = slotById(session.device);
  switch (static_cast<Type>(type)) {
    case Type::List:
      list(session);
      return;
    case Type::Open: {
      uint32_t id = 0;
      if (!request.u32(id)) return answer(WFUSB_ERROR_INVALID_PARAM);
      Slot* target = slotById(id);
      // Only USB devices can be opened here; HID devices go through HidOpen.
      if (target == nullptr || target->device->identity().kind != vbus::DeviceKind::Usb) {
        return answer(WFUSB_ERROR_NO_DEVICE);
      }
      if (target->denyOpen) {
        note(*target, "open refused: no permission");
        return answer(WFUSB_ERROR_ACCESS);
      }
      // Opening only records the id; claims and transfers check the slot again later.
      session.device = id;
      return answer(WFUSB_SUCCESS);
    }
    case Type::String: {
      uint8_t index = 0;
      if (!request.u8(index)) return answer(WFUSB_ERROR_INVALID_PARAM);
      if (slot == nullptr) return answer(WFUSB_ERROR_NO_DEVICE);
      // A device stalls a request for a string it does not have.
      if (index != kSerialStringIndex) return answer(WFUSB_ERROR_PIPE);
      const std::vector<uint8_t> text(slot->serial.begin(), slot->serial.end());
      // The status carries the serial's length in bytes and the data carries its bytes, with no
      // terminator.
      return answer(static_cast<int32_t>(text.size()), text);
    }
    case Type::Claim: {
      uint8_t number = 0;
      if (!request.u8(number)) return answer(WFUSB_ERROR_INVALID_PARAM);
      if (slot == nullptr) return answer(WFUSB_ERROR_NO_DEVICE);
      if (!_hasInterface(slot->device->identity(), number)) return answer(WFUSB_ERROR_NOT_FOUND);
      // A session claiming again gets its existing token back rather than a new one.
      if (slot->claimer == session.key) return answer(WFUSB_SUCCESS, Writer().u32(slot->token).data());
      if (slot->refuseClaims || slot->claimer != 0) {
        note(*slot, "claim refused: busy");
        return answer(WFUSB_ERROR_BUSY);
      }
      slot->claimer = session.key;
      // Each new claim gets a fresh token, so sessions bound under an earlier claim's token lose
      // bulk access.
      slot->token = nextToken_++;
      // The device is told of the claim; a module's port drops its stale IN bytes then.
      slot->device->claimed(true);
      return answer(WFUSB_SUCCESS, Writer().u32(slot->token).data());
    }
    case Type::Release: {
      uint8_t number = 0;
      if (!request.u8(number)) return answer(WFUSB_ERROR_INVALID_PARAM);
      if (slot == nullptr) return answer(WFUSB_ERROR_NO_DEVICE);
      // Only the claiming session may release.
      if (slot->claimer != session.key) return answer(WFUSB_ERROR_NOT_FOUND);
      slot->claimer = 0;
      slot->token = 0;
      slot->device->claimed(false);
      return answer(WFUSB_SUCCESS);
    }
    case Type::Bind: {
      uint32_t id = 0;
      uint32_t token = 0;
      if (!request.u32(id) || !request.u32(token)) return answer(WFUSB_ERROR_INVALID_PARAM);
      Slot* target = slotById(id);
      if (target == nullptr) return answer(WFUSB_ERROR_NO_DEVICE);
      // Token 0 means no claim, so it never binds; a matching token lets this session move bulk
      // data under another session's claim.
      if (token == 0 || target->token != token) return answer(WFUSB_ERROR_ACCESS);
      session.device = id;
      session.boundToken = token;
      return answer(WFUSB_SUCCESS);
    }
    case Type::Bulk:
      bulk(session, request);
      return;
    case Type::ClearHalt: {
      uint8_t endpoint = 0;
      if (!request.u8(endpoint)) return answer(WFUSB_ERROR_INVALID_PARAM);
      if (slot == nullptr) return answer(WFUSB_ERROR_NO_DEVICE);
      if (_endpoint(slot->device->identity(), endpoint) == nullptr) return answer(WFUSB_ERROR_INVALID_PARAM);
      ((endpoint & 0x80) != 0 ? slot->haltIn : slot->haltOut) = false;
      return answer(WFUSB_SUCCESS);
    }
    case Type::HidOpen: {
      uint16_t vendor = 0;
      uint16_t product = 0;
      if (!request.u16(vendor) || !request.u16(product)) return answer(WFUSB_ERROR_INVALID_PARAM);
      for (const std::unique_ptr<Slot>& candidate : slots_) {
        const BusIdentity& identity = candidate->device->identity();
        // Only attached HID devices with the asked vendor and product match, and the first one
        // found is taken.
        if (candidate->id == 0 || identity.kind != vbus::DeviceKind::Hid || identity.vendor != vendor ||
            identity.product != product) {
          continue;
        }
        // One host at a time talks to a boot ROM.
        if (candidate->hidHolder != 0 && candidate->hidHolder != session.key) return answer(WFUSB_ERROR_BUSY);
        // The holder stays until the slot detaches, which clears it; the same session may open
        // again.
        candidate->hidHolder = session.key;
        session.device = candidate->id;
        return answer(WFUSB_SUCCESS);
      }
      return answer(WFUSB_ERROR_NO_DEVICE);
    }
    case Type::HidWrite: {
      if (slot == nullptr || slot->hidHolder != session.key) return answer(WFUSB_ERROR_NO_DEVICE);
      const uint8_t* report = nullptr;
      // The whole rest of the request is the report.
      const size_t length = request.left();
      if (length == 0 || !request.bytes(length, report)) return answer(WFUSB_ERROR_INVALID_PARAM);
      // The device's return value is passed on as the status.
      return answer(slot->device->hidWrite(report, length));
    }
    case Type::HidRead: {
      uint16_t room = 0;
      uint32_t waitMs = 0;
      if (!request.u16(room) || !request.u32(waitMs)) return answer(WFUSB_ERROR_INVALID_PARAM);
      if (slot == nullptr || slot->hidHolder != session.key) return answer(WFUSB_ERROR_NO_DEVICE);
      // Unlike bulk, a wait of 0 here puts the deadline at now, so a read with no report ready is
      // answered at once.
      session.waiting = Session::Waiting{type, room, nowMs() + std::min(waitMs, vbus::kLongestWaitMs)};
      // complete answers now when it can; otherwise a later tick finishes the wait.
      complete(session, nowMs());
      return;
    }
  }
  // Types that match no case of the switch end here.
  answer(WFUSB_ERROR_NOT_SUPPORTED);
}

void VirtualBus::bulk(Session& session, Reader& request) {
  const uint8_t type = static_cast<uint8_t>(Type::Bulk);
  uint8_t endpoint = 0;
  uint32_t length = 0;
  uint32_t waitMs = 0;
  // Bulk replies always start with a u32 byte count, which is 0 on every failure.
  if (!request.u8(endpoint) || !request.u32(length) || !request.u32(waitMs) || length > vbus::kMaxPayload) {
    return reply(session, type, WFUSB_ERROR_INVALID_PARAM, Writer().u32(0).data());
  }
  Slot* slot = slotById(session.device);
  if (slot == nullptr) return reply(session, type, WFUSB_ERROR_NO_DEVICE, Writer().u32(0).data());
  // Access belongs to the claiming session or to one bound with the slot's current token.
  const bool holder = slot->claimer == session.key || (session.boundToken != 0 && session.boundToken == slot->token);
  const BusEndpoint* described = _endpoint(slot->device->identity(), endpoint);
  if (!holder || described == nullptr) return reply(session, type, WFUSB_ERROR_INVALID_PARAM, Writer().u32(0).data());
  const bool in = (endpoint & 0x80) != 0;
  if (in ? slot->haltIn : slot->haltOut) return reply(session, type, WFUSB_ERROR_PIPE, Writer().u32(0).data());
  if (in) {
    // An IN request waits with its room set to the asked length.
    session.waiting = Session::Waiting{type, length, nowMs() + _cappedWait(waitMs)};
    complete(session, nowMs());
    return;
  }
  const uint8_t* data = nullptr;
  // The OUT payload must be exactly the announced length, no more and no less.
  if (request.left() != length || !request.bytes(length, data)) {
    return reply(session, type, WFUSB_ERROR_INVALID_PARAM, Writer().u32(0).data());
  }
  // Sizes are recorded before the device is asked, zero-length transfers included.
  if (slot->outTransfers.size() >= kMaxRecordedTransfers) slot->outTransfers.erase(slot->outTransfers.begin());
  slot->outTransfers.push_back(length);
  // Example: a 1000-byte transfer of which the module takes 600 is answered with a timeout and a
  // count of 600.
  const size_t taken = length == 0 ? 0 : slot->device->bulkOut(data, length);
  // A module that takes no more makes the transfer time out with what went.
  reply(session, type, taken == length ? WFUSB_SUCCESS : WFUSB_ERROR_TIMEOUT,
        Writer().u32(static_cast<uint32_t>(taken)).data());
}

bool VirtualBus::complete(Session& session, uint64_t now) {
  if (!session.waiting || session.fd < 0) return false;
  // The wait is copied before it is reset, since the reply below still needs it.
  const Session::Waiting waiting = *session.waiting;
  Slot* slot = slotById(session.device);
  // A detach changed the slot's id, so a wait on a device that has gone ends with no device.
  if (slot == nullptr) {
    session.waiting.reset();
    reply(session, waiting.type, WFUSB_ERROR_NO_DEVICE, Writer().u32(0).data());
    return true;
  }
  if (waiting.type == static_cast<uint8_t>(Type::Bulk)) {
    // The halt is checked on every pass, so a stall set while a host waits ends that wait.
    if (slot->haltIn) {
      session.waiting.reset();
      reply(session, waiting.type, WFUSB_ERROR_PIPE, Writer().u32(0).data());
      return true;
    }
    if (slot->device->hasBulkIn()) {
      // bulkIn returns at most room bytes; the rest stays queued for the next request.
      const std::vector<uint8_t> bytes = slot->device->bulkIn(waiting.room);
      session.waiting.reset();
      reply(session, waiting.type, WFUSB_SUCCESS,
            Writer().u32(static_cast<uint32_t>(bytes.size())).bytes(bytes.data(), bytes.size()).data());
      return true;
    }
    // Without data the wait holds until its deadline, then times out with no bytes.
    if (now < waiting.deadline) return false;
    session.waiting.reset();
    reply(session, waiting.type, WFUSB_ERROR_TIMEOUT, Writer().u32(0).data());
    return true;
  }
  std::optional<std::vector<uint8_t>> report = slot->device->hidRead();
  // No report before the deadline keeps the wait pending; at the deadline an empty report answers
  // with status 0.
  if (!report && now < waiting.deadline) return false;
  session.waiting.reset();
  std::vector<uint8_t> bytes = report ? std::move(*report) : std::vector<uint8_t>();
  if (bytes.size() > waiting.room) bytes.resize(waiting.room);  // as a short read buffer cuts a report
  // The status is the report's length after any cut.
  reply(session, waiting.type, static_cast<int32_t>(bytes.size()), bytes);
  return true;
}

bool VirtualBus::isCommand(const std::string& line) {
  std::istringstream in(line);
  std::string word;
  in >> word;
  // Only the first word counts, so "usb" alone is a command too.
  return word == "usb";
}

std::vector<std::string> VirtualBus::execute(const std::string& line) {
  std::istringstream in(line);
  std::string word;
  std::string command;
  in >> word >> command;
  std::vector<std::string> args;
  for (std::string arg; in >> arg;) args.push_back(arg);
  using Lines = std::vector<std::string>;
  // "usb" alone or "usb help" lists the commands.
  if (command == "help" || command.empty()) {
    Lines lines(std::begin(kHelp), std::end(kHelp));
    lines.push_back("ok");
    return lines;
  }
  if (command == "list") {
    Lines lines;
    for (const std::unique_ptr<Slot>& slot : slots_) {
      std::string text = "usb " + slot->device->name() + " " + _ids(slot->device->identity());
      // Detached slots show without a serial; the claimed, busy and denied flags follow.
      text += slot->id != 0 ? " attached serial=" + slot->serial : " detached";
      if (slot->claimer != 0) text += " claimed";
      if (slot->refuseClaims) text += " busy";
      if (slot->denyOpen) text += " denied";
      lines.push_back(text);
    }
    lines.push_back("ok");
    return lines;
  }
  Slot* slot = args.empty() ? nullptr : slotByName(args[0]);
  // Every command below needs a device name as its first argument.
  if (slot == nullptr) return {"error: expected the name of a device on the bus (usb list)"};
  const std::string option = args.size() > 1 ? args[1] : "";
  if (command == "detach") {
    if (slot->id == 0) return {"error: not attached"};
    // Cancelling a pending return keeps the device away until usb attach.
    slot->reattachAt.reset();
    detach(*slot);
    return {"ok"};
  }
  if (command == "attach") {
    if (slot->id != 0) return {"error: already attached"};
    // Without a serial argument the device comes back under its identity's serial.
    attach(*slot, option.empty() ? slot->device->identity().serial : option);
    return {"ok"};
  }
  if (command == "loader" || command == "reboot") {
    if (command == "loader" && !option.empty() && option != "deaddead") return {"error: expected deaddead or nothing"};
    // An option of deaddead presents DEADDEAD for either command; otherwise the identity's serial
    // returns after the restart delay.
    restart(slot->device->name(), option == "deaddead" ? "DEADDEAD" : slot->device->identity().serial);
    return {"ok"};
  }
  if (command == "busy" || command == "deny") {
    if (option != "on" && option != "off") return {"error: expected on or off"};
    (command == "busy" ? slot->refuseClaims : slot->denyOpen) = option == "on";
    return {"ok"};
  }
  if (command == "stall") {
    if (option != "in" && option != "out") return {"error: expected in or out"};
    (option == "in" ? slot->haltIn : slot->haltOut) = true;
    note(*slot, "endpoint " + option + " halted");
    return {"ok"};
  }
  if (command == "transfers") {
    std::string sizes;
    // Sizes are joined with commas, oldest first; no transfers show as a dash.
    for (uint32_t size : slot->outTransfers) sizes += (sizes.empty() ? "" : ",") + std::to_string(size);
    return {"usb " + slot->device->name() + " out=" + (sizes.empty() ? "-" : sizes), "ok"};
  }
  return {"error: unknown usb command \"" + command + "\" (try usb help)"};
}

}  // namespace wfsim
