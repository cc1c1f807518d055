// A link server's gate: the rules of its settings (allowed networks, CURVE
// keys) and of its own process's endpoint, and the frontend options that put
// its connections before the process's ZAP handler.
#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>

#include <bit>
#include <cstdlib>
#include <cstring>

#include "common/aDebug.h"
#include "common/aServerAccess.h"
#include "common/aServerGate.h"

namespace {

// The CURVE directory holds the server's key pair in server.key and one public key per client in
// clients/NAME.key.
constexpr char kServerKeyFile[] = "server.key";
constexpr char kClientsDirectory[] = "clients";
constexpr char kClientKeySuffix[] = ".key";
// Entries of the allow string are split on any run of commas, spaces and tabs.
constexpr char kSeparators[] = ", \t";

bool _endsWith(const std::string& text, const char* suffix) {
  const size_t length = strlen(suffix);
  // The name must be longer than the suffix, so a file named just ".key" never matches.
  return text.size() > length && text.compare(text.size() - length, length, suffix) == 0;
}

aCIDR _ipv4(uint32_t address, unsigned prefix) {
  aCIDR cidr;
  cidr.address[10] = cidr.address[11] = 0xFF;
  memcpy(cidr.address + 12, &address, 4);
  cidr.prefix = 96 + prefix;
  return cidr;
}

// The IPv6 loopback ::1 as a single host, prefix 128.
aCIDR _loopback6() {
  aCIDR cidr;
  cidr.address[15] = 1;
  cidr.prefix = 128;
  return cidr;
}

// The subnet of the interface that holds `address` (network order); the
// address alone when no interface holds it.
aCIDR _subnetOf(uint32_t address) {
  // Stays 32, a single host, when no IPv4 interface carries the address or getifaddrs fails.
  unsigned prefix = 32;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (const ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
      if (item->ifa_addr == nullptr || item->ifa_netmask == nullptr || item->ifa_addr->sa_family != AF_INET) continue;
      if (reinterpret_cast<const sockaddr_in*>(item->ifa_addr)->sin_addr.s_addr != address) continue;
      prefix = std::popcount(reinterpret_cast<const sockaddr_in*>(item->ifa_netmask)->sin_addr.s_addr);
      break;
    }
    freeifaddrs(list);
  }
  return _ipv4(address, prefix);
}

// An empty or separator-only string adds no networks and succeeds. A single entry that does not
// parse fails the whole string with aErrParam.
aErr _parseAllow(const std::string& allow, std::vector<aCIDR>* networks) {
  size_t start = allow.find_first_not_of(kSeparators);
  while (start != std::string::npos) {
    const size_t end = allow.find_first_of(kSeparators, start);
    aCIDR cidr;
    // When the last entry runs to the end of the string, end is npos and substr takes the rest.
    if (!aCIDR_Parse(std::string_view(allow).substr(start, end - start), &cidr)) return aErrParam;
    networks->push_back(cidr);
    start = allow.find_first_not_of(kSeparators, end);
  }
  return aErrNone;
}

// The public keys of clients/NAME.key in the CURVE directory.
aErr _loadClientKeys(const std::string& directory, std::set<std::string>* keys) {
  const std::string clients = directory + "/" + kClientsDirectory;
  DIR* listing = opendir(clients.c_str());
  if (listing == nullptr) return aErrNotFound;
  aErr err = aErrNone;
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    // Hidden entries and files without the .key suffix are skipped. The first key file that does
    // not load stops the scan and fails the whole load; a missing clients directory gives
    // aErrNotFound.
    if (name[0] == '.' || !_endsWith(name, kClientKeySuffix)) continue;
    char key[aCURVE_KEY_TEXT] = {};
    err = aCurveKeys_LoadPublic((clients + "/" + name).c_str(), key);
    if (err != aErrNone) {
      aDebug_Print(aDEBUG_SERVER, "not a client key: %s\n", name.c_str());
      break;
    }
    keys->insert(key);
  }
  closedir(listing);
  return err;
}

}  // namespace

bool aCIDR_Parse(std::string_view text, aCIDR* cidr) {
  const size_t slash = text.find('/');
  const std::string address(text.substr(0, slash));
  aCIDR parsed;
  unsigned width = 128;
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    parsed = _ipv4(v4.s_addr, 32);
    width = 32;
  } else if (inet_pton(AF_INET6, address.c_str(), parsed.address) != 1) {
    return false;
  }
  unsigned prefix = width;
  if (slash != std::string_view::npos) {
    const std::string digits(text.substr(slash + 1));
    if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos)
      return false;
    prefix = static_cast<unsigned>(atoi(digits.c_str()));
    if (prefix > width) return false;
  }
  parsed.prefix = prefix + (128 - width);
  *cidr = parsed;
  return true;
}

// A null text returns false.
bool aServerAccess_IsCIDR(const char* text) {
  aCIDR cidr;
  return text != nullptr && aCIDR_Parse(text, &cidr);
}

// Unregisters each ZAP domain that open and bindOwnEndpoint registered for this gate.
ServerGate::~ServerGate() {
  for (const std::string& domain : domains_) aZap_Unregister(domain);
}

aErr ServerGate::open(const std::string& allow, const std::string& curveDirectory, uint32_t interfaceAddress,
                      bool localOnly, zsock_t* frontend) {
  auto rules = std::make_shared<ZapRules>();
  if (_parseAllow(allow, &rules->allow) != aErrNone) return aErrParam;
  if (rules->allow.empty() && localOnly) rules->allow = {_ipv4(htonl(INADDR_LOOPBACK), 8), _loopback6()};
  if (rules->allow.empty()) rules->allow = {_subnetOf(interfaceAddress)};
  char publicKey[aCURVE_KEY_TEXT] = {};
  char secretKey[aCURVE_KEY_TEXT] = {};
  if (!curveDirectory.empty()) {
    // A CURVE directory on a libzmq built without CURVE fails with aErrUnimplemented before any
    // key is read.
    if (!zmq_has("curve")) return aErrUnimplemented;
    aErr err = aCurveKeys_LoadPair((curveDirectory + "/" + kServerKeyFile).c_str(), publicKey, secretKey);
    if (err == aErrNone) err = _loadClientKeys(curveDirectory, &rules->keys);
    // Both the server pair and every client key must load, or the gate stays unregistered and the
    // error is returned.
    if (err != aErrNone) return err;
    rules->curve = true;
  }
  rules_ = rules;
  const std::string domain = aZap_Register(rules);
  if (domain.empty()) return aErrResource;
  domains_.push_back(domain);
  // A ZAP domain sends even the NULL mechanism's connections to the handler.
  zsock_set_zap_domain(frontend, domain.c_str());
  if (rules->curve) {
    zsock_set_curve_server(frontend, 1);
    zsock_set_curve_secretkey(frontend, secretKey);
  }
  // The secret key is wiped from the stack once the socket holds it.
  memset(secretKey, 0, sizeof secretKey);
  return aErrNone;
}

aErr ServerGate::bindOwnEndpoint(zsock_t* frontend, const char* interfaceText) {
  // The options of a socket apply to the endpoints bound after they are set.
  char serverSecret[aCURVE_KEY_TEXT] = {};
  // Makes a fresh server pair for the socket and a client pair whose public key is the only one
  // this domain admits; ownKeys_ keeps the client pair and the server's public key.
  if (!zmq_has("curve") || zmq_curve_keypair(ownKeys_.serverKey, serverSecret) != 0 ||
      zmq_curve_keypair(ownKeys_.publicKey, ownKeys_.secretKey) != 0) {
    return aErrUnimplemented;
  }
  auto rules = std::make_shared<ZapRules>();
  rules->curve = true;  // from wherever: the key was never outside this process
  rules->keys.insert(ownKeys_.publicKey);
  const std::string domain = aZap_Register(rules);
  if (domain.empty()) return aErrResource;
  domains_.push_back(domain);
  zsock_set_zap_domain(frontend, domain.c_str());
  zsock_set_curve_server(frontend, 1);
  zsock_set_curve_secretkey(frontend, serverSecret);
  memset(serverSecret, 0, sizeof serverSecret);
  // The "*" asks for a free port; zsock_bind returns the port it bound, and a value of 0 or less
  // is failure.
  const int port = zsock_bind(frontend, "tcp://%s:*", interfaceText);
  if (port <= 0) return aErrResource;
  ownPort_ = static_cast<uint16_t>(port);
  return aErrNone;
}
