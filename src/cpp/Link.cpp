/*
 * Connects a Link to one module by creating an engine link from a stored link specifier and share
 * configuration, then polling until that link runs. discoverAndConnect finds a specifier by serial
 * number or model, stores it and calls connect. connect goes through connectHelper to
 * linkCreateHelper, which is serialised by a process-wide mutex, and then to waitForLink. Every
 * method works on the shared m_impl state: link ID, specifier, configuration, name and packet
 * logger. The configuration and specifier can change only while disconnected. disconnect ends the
 * packet logger, then the streams, then the engine link.
 */
#include "cpp/Link.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/aDebug.h"
#include "common/aFile.h"
#include "common/aPacketLog.h"
#include "common/aTime.h"
#include "cpp/LinkState.h"

namespace Quorvant::Wrenfield {

namespace {

// Names longer than this are cut to their first 1024 bytes.
constexpr size_t kMaxNameLength = 1024;
// With the 10 ms interval below, connect waits at most 200 × 10 ms, about 2 s, for the link to
// run.
constexpr unsigned kConnectPolls = 200;
constexpr unsigned long kPollIntervalMs = 10;
constexpr unsigned long kLogIdleSleepMs = 5;
constexpr char kLogStartMarker[] = "START";

// Creating engine links is serialised across every Link of the process, so two
// Links asking for one module end up sharing one engine link.
std::mutex linkCreateHelperSerializer;

// A text field of the configuration, which need not end in a NUL.
template <size_t N>
std::string configText(const char (&field)[N]) {
  // strnlen stops at N, so a full 256-byte field with no NUL still yields all 256 characters.
  return std::string(field, strnlen(field, N));
}

// A USB module shared through a link server of this process; the
// configuration learns where the server listens.
aLinkRef createSharedUSB(uint32_t serialNumber, aShareConfig& config) {
  // The server writes back the port and interface it used.
  uint16_t port = 0;
  uint32_t networkInterface = config.networkInterface;
  const std::string allow = configText(config.allow);
  const std::string curveDirectory = configText(config.curveDirectory);
  // access holds c_str pointers, so allow and curveDirectory must live until aLink_CreateServer
  // returns.
  aServerAccess access;
  access.allow = allow.c_str();
  access.curveDirectory = curveDirectory.c_str();
  const aLinkRef linkId = aLink_CreateServer(serialNumber, &port, &networkInterface, config.localOnly != 0, &access);
  // Only a created server (nonzero ID) updates the configuration; a failed attempt leaves it
  // unchanged.
  if (linkId != 0) {
    config.port = port;
    config.networkInterface = networkInterface;
  }
  return linkId;
}

// Creates the engine link a specifier describes; *linkId is 0 when that failed.
aErr linkCreateHelper(const linkSpec& spec, aShareConfig& config, aLinkRef existing, aLinkRef* linkId) {
  std::lock_guard<std::mutex> guard(linkCreateHelperSerializer);
  switch (spec.type) {
    case USB:
      *linkId = config.enabled ? createSharedUSB(spec.serialNumber, config) : aLink_CreateUSB(spec.serialNumber);
      return aErrNone;
    case TCPIP: *linkId = aLink_CreateTCPIP(spec.ipAddress, static_cast<uint16_t>(spec.ipPort)); return aErrNone;
    case SERIAL: {
      const std::string port(spec.portName, strnlen(spec.portName, sizeof spec.portName));
      *linkId = aLink_CreateSerial(spec.serialNumber, port.c_str(), spec.baudRate);
      return aErrNone;
    }
    case ASHARE: {
      // ASHARE specifiers need sharing enabled; otherwise aErrConfiguration and no link is
      // created.
      if (!config.enabled) return aErrConfiguration;
      aCurveClientKeys keys;
      const std::string keyFile = configText(config.curveKeyFile);
      // CURVE is used only when a client key file is named; the server key file is then passed as
      // it stands.
      const bool curve = !keyFile.empty();
      if (curve) {
        const aErr err = aCurveKeys_LoadClient(keyFile.c_str(), configText(config.curveServerKeyFile).c_str(), &keys);
        if (err != aErrNone) return err;
      }
      *linkId = aLink_CreateClient(spec.ipAddress, static_cast<uint16_t>(spec.ipPort), existing,
                                   curve ? &keys : nullptr);
      return aErrNone;
    }
    // Any other transport gives aErrMode and leaves *linkId untouched.
    default: return aErrMode;
  }
}

// The discovery request for a module of a model (0: any); the first module
// accepted is copied over it.
struct ModelFilter {
  linkSpec spec;
  bool found;
};

bool cbModelCallback(const linkSpec* spec, bool* counted, void* reference) {
  auto* filter = static_cast<ModelFilter*>(reference);
  // A nonzero model that differs returns true (module skipped); the first accepted module returns
  // false.
  if (filter->spec.model != 0 && spec->model != filter->spec.model) return true;
  filter->spec = *spec;
  filter->found = true;
  *counted = true;
  return false;
}

std::optional<linkSpec> discover(linkType transport, uint32_t serialNumber, uint8_t model, uint32_t networkInterface) {
  if (serialNumber != 0) {
    // A serial number is looked up directly; the engine's specifier is copied out before it is
    // destroyed.
    linkSpec* found = aDiscovery_FindModule(transport, serialNumber, networkInterface);
    if (found == nullptr) return std::nullopt;
    const linkSpec spec = *found;
    aLinkSpec_Destroy(&found);
    return spec;
  }
  // Enumeration starts from a zeroed specifier carrying only the transport and wanted model.
  ModelFilter filter{linkSpec{}, false};
  filter.spec.type = transport;
  filter.spec.model = model;
  aDiscovery_EnumerateModules(transport, cbModelCallback, &filter, networkInterface);
  if (!filter.found) return std::nullopt;
  return filter.spec;
}

// The packet logger's writer: one line per record of the link's packet log.
void sPacketLogWriter(aFileRef file, uint32_t linkId) {
  uint8_t type = 0;
  uint8_t record[255];  // a record's length is one byte, so every record fits
  uint32_t length = sizeof record;
  // At most 255 bytes are requested; length comes back as the record's size.
  if (aLink_PacketDebug_Read(linkId, &type, &length, record) != aErrNone) {
    // Nothing buffered, or the engine link is gone: wait instead of spinning.
    aTime_MSSleep(kLogIdleSleepMs);
    return;
  }
  // For example, a written 3-byte record 01 02 FF becomes "3 > 0x1 0x2 0xFF \r\n". Text records
  // are copied as characters.
  std::string line = std::to_string(length) + (type == aPACKETLOG_WRITTEN ? " > " : " < ");
  for (uint32_t i = 0; i < length && i < sizeof record; ++i) {
    char text[8];
    if (type == aPACKETLOG_TEXT)
      line.push_back(static_cast<char>(record[i]));
    else
      line.append(text, static_cast<size_t>(snprintf(text, sizeof text, "0x%X ", record[i])));
  }
  line += "\r\n";
  size_t written = 0;
  aFile_Write(file, line.data(), line.size(), &written);
}

void destroyPacketLogger(aLoggerRef* logger) {
  // The null check lets disconnect run repeatedly, including from the destructor after an explicit
  // disconnect.
  if (*logger != nullptr) aLogger_Destroy(logger);
}

aErr discoverAndConnectOnce(Link& link, linkType transport, uint32_t serialNumber, uint8_t model,
                            uint32_t networkInterface) {
  const std::optional<linkSpec> found = discover(transport, serialNumber, model, networkInterface);
  if (!found) return aErrNotFound;
  link.setLinkSpecifier(*found);  // refused while connected; connect then says so
  return link.connect();
}

}  // namespace

Link::Link(const char* name) : m_impl(std::make_unique<Impl>()) {
  // A null name leaves it empty, which getName reports as nullptr.
  if (name != nullptr) m_impl->name.assign(name, strnlen(name, kMaxNameLength));
}

Link::Link(const linkSpec& spec, const char* name) : Link(name) {
  m_impl->spec = spec;
}

Link::~Link() {
  // Destroying a Link releases its logger, streams and engine link.
  disconnect();
}

aErr Link::getConfig(aShareConfig* config) const {
  if (config == nullptr) return aErrParam;
  *config = m_impl->config;
  return aErrNone;
}

aErr Link::setConfig(const aShareConfig& config) {
  // The configuration is locked while connected (aErrMode); setLinkSpecifier uses aErrBusy
  // instead.
  if (isConnected()) return aErrMode;
  m_impl->config = config;
  return aErrNone;
}

aErr Link::discoverAndConnect(linkType transport, uint32_t serialNumber, uint8_t model) {
  const uint32_t networkInterface = m_impl->config.networkInterface;
  aErr result = discoverAndConnectOnce(*this, transport, serialNumber, model, networkInterface);
  // Only these three errors allow a retry. Other errors, and TCPIP or SERIAL transports, return at
  // once.
  const bool retryable = result == aErrNotFound || result == aErrInitialization || result == aErrConnection;
  if (retryable && (transport == USB || transport == ASHARE) && m_impl->config.fallback) {
    aDebug_Print(aDEBUG_LINK, "Executing Fallback: %s\n", transport == USB ? "aShare" : "USB");
    // For example, USB discovery failing with aErrNotFound and fallback set retries once over
    // ASHARE with the same serial number and model.
    result = discoverAndConnectOnce(*this, transport == USB ? ASHARE : USB, serialNumber, model, networkInterface);
  }
  return result;
}

aErr Link::connect() {
  return connectHelper(0);
}

aErr Link::connectHelper(aLinkRef existing) {
  // A second connect without disconnect fails here with aErrConnection.
  if (m_impl->linkId != 0) return aErrConnection;
  if (!m_impl->spec) return aErrConfiguration;
  const aErr created = linkCreateHelper(*m_impl->spec, m_impl->config, existing, &m_impl->linkId);
  if (created != aErrNone) return created;
  // Creation can report aErrNone yet produce no link; that counts as a connection failure.
  if (m_impl->linkId == 0) return aErrConnection;
  const aErr result = waitForLink(kConnectPolls);
  // A link that never ran is let go, so that a later connect can try afresh.
  if (result != aErrNone) disconnect();
  return result;
}

aErr Link::connectThroughLinkModule(Link& router) {
  // The router must hold an engine link itself.
  if (router.m_impl->linkId == 0) return aErrInitialization;
  // The stored specifier names the router's engine link (an ASHARE one by the
  // router's link ID); creating it again adds this Link as one more user of that link.
  return connectHelper(router.m_impl->linkId);
}

aErr Link::waitForLink(unsigned limit) {
  // The first status decides. Starting states poll, so a link that runs after 35 ms returns
  // aErrNone after four 10 ms sleeps. Statuses not listed give aErrDuplicate.
  aLinkStatus status = getStatus();
  switch (status) {
    case LINK_RUNNING: return aErrNone;
    case LINK_STOPPING: return aErrBusy;
    case LINK_NO_STREAM:
    case LINK_IO_ERROR:
    case LINK_PACKET_ERROR: return aErrConnection;
    case LINK_STOPPED:
    case LINK_STARTING:
    case LINK_SYNCING:
      for (unsigned polls = 0; status != LINK_RUNNING && polls < limit; ++polls) {
        aTime_MSSleep(kPollIntervalMs);
        status = getStatus();
      }
      return status == LINK_RUNNING ? aErrNone : aErrConnection;
    default: return aErrDuplicate;
  }
}

bool Link::isConnected() const {
  return m_impl->connected();
}

aLinkStatus Link::getStatus() const {
  // Without a link this reports LINK_PACKET_ERROR, so waitForLink on an unconnected Link gives
  // aErrConnection.
  return m_impl->linkId != 0 ? aLink_GetStatus(m_impl->linkId) : LINK_PACKET_ERROR;
}

aErr Link::getReconnections(uint64_t* count) const {
  if (count == nullptr) return aErrParam;
  *count = 0;
  return m_impl->linkId != 0 ? aLink_GetReconnections(m_impl->linkId, count) : aErrConnection;
}

aErr Link::getDroppedPackets(uint64_t* count) const {
  if (count == nullptr) return aErrParam;
  *count = 0;
  return m_impl->linkId != 0 ? aLink_GetDroppedPackets(m_impl->linkId, count) : aErrConnection;
}

aErr Link::disconnect() {
  // The packet logger reads this engine link's log; it ends with the link.
  destroyPacketLogger(&m_impl->packetLogger);
  // endStreams tells the module over this link to stop, so it must run before aLink_Destroy.
  endStreams();
  if (m_impl->linkId != 0) aLink_Destroy(&m_impl->linkId);
  return aErrNone;
}

aErr Link::reset() {
  // Without a link this does nothing and still reports aErrNone.
  if (m_impl->linkId != 0) aLink_Reset(m_impl->linkId);
  return aErrNone;
}

aErr Link::getModuleAddress(uint8_t* address) {
  if (address == nullptr) return aErrParam;
  *address = 0;
  if (!isConnected()) return aErrNotReady;
  aDebug_Print(aDEBUG_LINK, "getModuleAddress");
  // Any engine failure is reported as aErrNotReady, the same as being disconnected.
  return aLink_GetModuleAddress(m_impl->linkId, address) == aErrNone ? aErrNone : aErrNotReady;
}

const char* Link::getName() const {
  return m_impl->name.empty() ? nullptr : m_impl->name.c_str();
}

aErr Link::getLinkSpecifier(linkSpec* spec) const {
  if (spec == nullptr) return aErrParam;
  // aErrNotFound until a specifier is set by a constructor, setLinkSpecifier or discovery.
  if (!m_impl->spec) return aErrNotFound;
  *spec = *m_impl->spec;
  return aErrNone;
}

aErr Link::setLinkSpecifier(const linkSpec& spec) {
  if (isConnected()) return aErrBusy;
  m_impl->spec = spec;
  return aErrNone;
}

aErr Link::enablePooledPackets(bool enable) {
  return aLink_EnablePooledPackets(m_impl->linkId, enable);
}

aErr Link::enablePacketLog(const char* fileName) {
  if (m_impl->linkId == 0) return aErrConfiguration;
  if (fileName == nullptr) return aErrParam;
  const aErr enabled = aLink_PacketDebug_Enable(m_impl->linkId);
  if (enabled != aErrNone) return enabled;
  // One logger is created per connection and reused across enable/disable; only disconnect
  // destroys it.
  if (m_impl->packetLogger == nullptr) {
    m_impl->packetLogger = aLogger_Create(m_impl->linkId, sPacketLogWriter, fileName);
    if (m_impl->packetLogger == nullptr) return aErrIO;
  }
  const aErr started = aLogger_Enable(m_impl->packetLogger);
  if (started != aErrNone) return started;
  // sizeof counts the terminating NUL, so the marker is a 6-byte text record showing where this
  // session's log begins.
  return aLink_PacketDebug_Write(m_impl->linkId, aPACKETLOG_TEXT, sizeof kLogStartMarker,
                                 reinterpret_cast<const uint8_t*>(kLogStartMarker));
}

aErr Link::disablePacketLog() {
  if (m_impl->linkId == 0) return aErrConfiguration;
  // Engine logging stops first, then the writer is disabled if one exists.
  aLink_PacketDebug_Disable(m_impl->linkId);
  return m_impl->packetLogger != nullptr ? aLogger_Disable(m_impl->packetLogger) : aErrNone;
}

}  // namespace Quorvant::Wrenfield
