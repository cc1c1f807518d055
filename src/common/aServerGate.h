// The access gate of a link server (inside the library only): the rules the
// process's ZAP handler applies to the server's connections, and the
// frontend's settings that send them there.
#pragma once

#include <czmq.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/aCurveKeys.h"
#include "common/aError.h"

// A network: IPv4 held as an IPv4-mapped IPv6 address (::ffff:a.b.c.d).
struct aCIDR {
  uint8_t address[16] = {};
  unsigned prefix = 0;
};
bool aCIDR_Parse(std::string_view text, aCIDR* cidr);
// `address` as ZeroMQ reports a peer (dotted IPv4, or IPv6 text).
bool aCIDR_Contains(const aCIDR& cidr, const char* address);

// The rules of one bound endpoint. Fixed once registered, but for the record
// of refusals, which has its own lock.
struct ZapRules {
  std::vector<aCIDR> allow;  // empty: any address
  bool curve = false;  // CURVE with one of `keys`, else the NULL mechanism
  std::set<std::string> keys;  // admitted public keys (Z85)
  std::atomic<uint64_t> refused{0};  // connections refused
  std::mutex loggedLock;
  std::set<std::string> logged;  // addresses already reported
};

// Registers rules under a new ZAP domain and returns the domain; the process's
// ZAP handler starts with the first rules. Empty when no handler could be
// started (another one holds ZAP's endpoint): the caller must not serve then.
std::string aZap_Register(std::shared_ptr<ZapRules> rules);
// Forgets the domain; the handler stops with the last one.
void aZap_Unregister(const std::string& domain);
// Why the rules refuse a connection, or null when they admit it.
const char* aZap_Refusal(const ZapRules& rules, const char* address, const char* mechanism, const uint8_t* credential,
                         size_t credentialSize);

// One server's gate. The frontend's public endpoint takes the rules of the
// server's settings; a second endpoint on the same interface, with CURVE keys
// made for this process alone, serves the server's own process, whatever the
// rules.
class ServerGate {
 public:
  ServerGate() = default;
  ServerGate(const ServerGate&) = delete;
  ServerGate& operator=(const ServerGate&) = delete;
  ~ServerGate();

  // Reads the rules (allow: CIDRs; empty: the default of the interface),
  // registers them and sets the frontend's options for the public bind.
  aErr open(const std::string& allow, const std::string& curveDirectory, uint32_t interfaceAddress, bool localOnly,
            zsock_t* frontend);
  // After the public bind: binds the endpoint of the server's own process on
  // the interface (dotted text).
  aErr bindOwnEndpoint(zsock_t* frontend, const char* interfaceText);
  uint16_t ownPort() const { return ownPort_; }
  const aCurveClientKeys& ownKeys() const { return ownKeys_; }
  uint64_t refused() const { return rules_ != nullptr ? rules_->refused.load() : 0; }

 private:
  std::shared_ptr<ZapRules> rules_;
  std::vector<std::string> domains_;
  uint16_t ownPort_ = 0;
  aCurveClientKeys ownKeys_;
};
