// The process's ZAP handler (ZeroMQ's authentication protocol, RFC 27): one
// thread answers, for every link server of the process, whether a connection
// to its frontend may go on. libzmq asks it over its fixed in-process endpoint,
// which one handler per process can hold; each server's rules are found by
// the ZAP domain its frontend carries.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>

#include "common/aDebug.h"
#include "common/aServerAccess.h"
#include "common/aServerGate.h"
#include "common/aZeroMQ.h"

namespace {

constexpr char kZapEndpoint[] = "inproc://zeromq.zap.01";
constexpr int kPollMs = 1000;
// A handler of this process that was just stopped may still hold the
// endpoint for a moment: libzmq lets go of it when the socket is reaped.
constexpr int kBindAttempts = 200;
constexpr int kBindPauseMs = 10;
constexpr size_t kCurveKeySize = 32;
// Refusals are reported once per address; past this many addresses a server reports no more.
constexpr size_t kMaxLoggedAddresses = 1024;

std::atomic<aServerRefusalLog> gRefusalLog{nullptr};

// Rules by domain. The handler reads it under `lock` only; registration and
// the handler's start and stop are serialised by `lifecycle`.
struct Registry {
  std::mutex lifecycle;
  std::mutex lock;
  std::map<std::string, std::shared_ptr<ZapRules>> rules;
  zactor_t* handler = nullptr;
  uint64_t nextDomain = 1;
};

Registry& _registry() {
  static Registry* registry = new Registry;  // outlives every server, even at exit
  return *registry;
}

std::shared_ptr<ZapRules> _find(const std::string& domain) {
  Registry& registry = _registry();
  std::lock_guard<std::mutex> guard(registry.lock);
  auto found = registry.rules.find(domain);
  return found != registry.rules.end() ? found->second : nullptr;
}

void _report(ZapRules& rules, const char* address, const char* reason) {
  ++rules.refused;
  {
    std::lock_guard<std::mutex> guard(rules.loggedLock);
    if (rules.logged.size() >= kMaxLoggedAddresses || !rules.logged.insert(address).second) return;
  }
  if (aServerRefusalLog log = gRefusalLog.load()) {
    log(address, reason);
  } else {
    aDebug_Print(aDEBUG_SERVER, "refused %s: %s\n", address, reason);
  }
}

std::string _text(zframe_t* frame) {
  return frame != nullptr ? std::string(reinterpret_cast<const char*>(zframe_data(frame)), zframe_size(frame)) : "";
}

// Reads one request and answers it; a request that is not one is refused.
void _answer(zsock_t* handler) {
  zmsg_t* request = zmsg_recv(handler);
  if (request == nullptr) return;
  zframe_t* version = zmsg_first(request);
  zframe_t* id = zmsg_next(request);
  const std::string domain = _text(zmsg_next(request));
  const std::string address = _text(zmsg_next(request));
  zmsg_next(request);  // the routing ID: the server's own, nothing of the peer's
  const std::string mechanism = _text(zmsg_next(request));
  zframe_t* credential = zmsg_next(request);
  const char* refusal = "malformed request";
  if (_text(version) == "1.0" && !mechanism.empty()) {
    std::shared_ptr<ZapRules> rules = _find(domain);
    refusal = rules == nullptr ? "unknown domain"
                               : aZap_Refusal(*rules, address.c_str(), mechanism.c_str(),
                                              credential != nullptr ? zframe_data(credential) : nullptr,
                                              credential != nullptr ? zframe_size(credential) : 0);
    if (rules != nullptr && refusal != nullptr) _report(*rules, address.c_str(), refusal);
  }
  zmsg_t* reply = zmsg_new();
  zmsg_addstr(reply, "1.0");
  zmsg_addmem(reply, id != nullptr ? zframe_data(id) : nullptr, id != nullptr ? zframe_size(id) : 0);
  zmsg_addstr(reply, refusal == nullptr ? "200" : "400");
  zmsg_addstr(reply, refusal == nullptr ? "OK" : refusal);
  zmsg_addstr(reply, "");  // user ID
  zmsg_addmem(reply, nullptr, 0);  // metadata
  zmsg_send(&reply, handler);
  zmsg_destroy(&request);
}

// The handler's thread owns its socket; `argument` receives whether the bind
// succeeded before the start is acknowledged.
void _zapHandler(zsock_t* pipe, void* argument) {
  auto* bound = static_cast<std::atomic<bool>*>(argument);
  zsock_t* handler = zsock_new(ZMQ_REP);
  bool ok = false;
  for (int attempt = 0; handler != nullptr && !ok && attempt < kBindAttempts; ++attempt) {
    if (attempt > 0) zclock_sleep(kBindPauseMs);
    ok = zsock_bind(handler, "%s", kZapEndpoint) == 0;
    if (!ok && zmq_errno() != EADDRINUSE) break;
  }
  zpoller_t* poller = ok ? zpoller_new(pipe, handler, nullptr) : nullptr;
  // An interrupt of the process does not end it: only its owner does.
  if (poller != nullptr) zpoller_set_nonstop(poller, true);
  bound->store(poller != nullptr);
  zsock_signal(pipe, 0);
  while (poller != nullptr) {
    void* which = zpoller_wait(poller, kPollMs);
    if (which == pipe) break;
    if (which == handler) {
      _answer(handler);
    } else if (which == nullptr && zmq_errno() == ETERM) {
      break;
    }
  }
  zpoller_destroy(&poller);
  // Unbound at once, so that the next handler can take the endpoint.
  if (ok) zsock_unbind(handler, "%s", kZapEndpoint);
  zsock_destroy(&handler);
}

bool _contains(const aCIDR& cidr, const uint8_t* address) {
  unsigned bits = cidr.prefix;
  for (size_t i = 0; i < 16 && bits > 0; ++i) {
    const unsigned take = bits >= 8 ? 8 : bits;
    const uint8_t mask = static_cast<uint8_t>(0xFF00 >> take);
    if ((address[i] & mask) != (cidr.address[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

}  // namespace

void aServerAccess_SetRefusalLog(aServerRefusalLog log) { gRefusalLog = log; }

bool aCIDR_Contains(const aCIDR& cidr, const char* address) {
  aCIDR peer;
  return aCIDR_Parse(address, &peer) && _contains(cidr, peer.address);
}

const char* aZap_Refusal(const ZapRules& rules, const char* address, const char* mechanism, const uint8_t* credential,
                         size_t credentialSize) {
  bool allowed = rules.allow.empty();
  for (const aCIDR& cidr : rules.allow) allowed = allowed || aCIDR_Contains(cidr, address);
  if (!allowed) return "address not allowed";
  if (!rules.curve) return strcmp(mechanism, "NULL") == 0 ? nullptr : "unexpected mechanism";
  if (strcmp(mechanism, "CURVE") != 0 || credential == nullptr || credentialSize != kCurveKeySize) return "no key";
  char key[aCURVE_KEY_TEXT] = {};
  zmq_z85_encode(key, credential, kCurveKeySize);
  return rules.keys.count(key) != 0 ? nullptr : "unknown key";
}

std::string aZap_Register(std::shared_ptr<ZapRules> rules) {
  Registry& registry = _registry();
  std::lock_guard<std::mutex> lifecycle(registry.lifecycle);
  if (registry.handler == nullptr) {
    aZeroMQ_Init();
    std::atomic<bool> bound{false};
    registry.handler = zactor_new(_zapHandler, &bound);
    if (registry.handler != nullptr && !bound) zactor_destroy(&registry.handler);
    if (registry.handler == nullptr) {
      aDebug_Print(aDEBUG_SERVER, "no ZAP handler: %s is taken\n", kZapEndpoint);
      return "";
    }
  }
  std::lock_guard<std::mutex> guard(registry.lock);
  const std::string domain = "wrenfield-" + std::to_string(registry.nextDomain++);
  registry.rules.emplace(domain, std::move(rules));
  return domain;
}

void aZap_Unregister(const std::string& domain) {
  Registry& registry = _registry();
  std::lock_guard<std::mutex> lifecycle(registry.lifecycle);
  {
    std::lock_guard<std::mutex> guard(registry.lock);
    registry.rules.erase(domain);
    if (!registry.rules.empty()) return;
  }
  // The handler takes only `lock`, which is free while it is awaited here.
  zactor_destroy(&registry.handler);
}
