// wfshare: opens one USB module with link sharing on, so that other programs
// of this host (or, unless local-only, of the network) can use it at the same
// time as aShare clients; answers aShare discovery; serves until SIGINT or
// SIGTERM, then tears the server, the USB link and its own client down.
// Serving the network, it admits only the networks allowed (by default the
// interface's own subnet) and, with CURVE, only clients whose keys it knows.
#include <arpa/inet.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/aCurveKeys.h"
#include "common/aError.h"
#include "common/aServerAccess.h"
#include "cpp/Link.h"

namespace {

using Quorvant::Wrenfield::aShareConfig;
using Quorvant::Wrenfield::Link;

constexpr const char* kUsage =
    "usage: wfshare SERIAL [--local-only] [--interface ADDR] [--allow CIDR]... [--curve DIR]\n"
    "       wfshare --keygen FILE\n"
    "  SERIAL           the USB module's serial number (8 hexadecimal digits)\n"
    "  --local-only     serve this host only (127.0.0.1); discovery by the local\n"
    "                   multicast request\n"
    "  --interface ADDR serve on this IPv4 interface and answer discovery beacons\n"
    "                   there (default: the first interface other than loopback)\n"
    "  --allow CIDR     admit clients from this network only (repeatable; IPv4 or\n"
    "                   IPv6; default: the interface's own subnet, or loopback\n"
    "                   with --local-only)\n"
    "  --curve DIR      encrypt with CURVE and admit only the clients whose public\n"
    "                   keys are in DIR/clients (DIR/server.key: the server's keys)\n"
    "  --keygen FILE    write a new key pair: FILE (public) and FILE_secret\n"
    "Prints \"sharing SERIAL ADDRESS:PORT\" once the server listens; runs until\n"
    "SIGINT or SIGTERM. A refused client is reported once per address.\n";

struct Options {
  uint32_t serialNumber = 0;
  bool localOnly = false;
  uint32_t networkInterface = htonl(INADDR_LOOPBACK);
  std::string allow;  // CIDRs separated by commas
  std::string curveDirectory;
  std::string keygen;
};

bool _parse_serial(const char* text, uint32_t* serialNumber) {
  if (strlen(text) != 8 || strspn(text, "0123456789abcdefABCDEF") != 8) return false;
  *serialNumber = static_cast<uint32_t>(strtoul(text, nullptr, 16));
  return *serialNumber != 0;
}

// Copies `text` into a configuration field; false when it does not fit.
template <size_t N>
bool _setField(char (&field)[N], const std::string& text) {
  if (text.size() >= N) return false;
  memcpy(field, text.c_str(), text.size() + 1);
  return true;
}

bool _parse(int argc, char** argv, Options* options) {
  if (argc == 3 && std::string(argv[1]) == "--keygen") {
    options->keygen = argv[2];
    return true;
  }
  if (argc < 2 || !_parse_serial(argv[1], &options->serialNumber)) return false;
  aShareConfig fits;  // each text must fit the configuration's field
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--local-only") {
      options->localOnly = true;
    } else if (option == "--interface" && i + 1 < argc) {
      in_addr parsed{};
      if (inet_pton(AF_INET, argv[++i], &parsed) != 1) return false;
      options->networkInterface = parsed.s_addr;
    } else if (option == "--allow" && i + 1 < argc) {
      if (!aServerAccess_IsCIDR(argv[++i])) return false;
      options->allow += (options->allow.empty() ? "" : ",") + std::string(argv[i]);
      if (!_setField(fits.allow, options->allow)) return false;
    } else if (option == "--curve" && i + 1 < argc) {
      options->curveDirectory = argv[++i];
      if (!_setField(fits.curveDirectory, options->curveDirectory)) return false;
    } else {
      return false;
    }
  }
  return true;
}

int _keygen(const std::string& file) {
  char publicKey[aCURVE_KEY_TEXT] = {};
  const aErr err = aCurveKeys_Generate(file.c_str(), publicKey);
  if (err != aErrNone) {
    fprintf(stderr, "wfshare: cannot write %s and %s_secret: %s\n", file.c_str(), file.c_str(),
            err == aErrDuplicate ? "a file is in the way" : aError_GetErrorText(err));
    return 1;
  }
  printf("%s\n", publicKey);
  return 0;
}

// Tells at once, rather than as a failed start, that the server's keys are missing.
bool _curveDirectoryUsable(const std::string& directory) {
  char publicKey[aCURVE_KEY_TEXT] = {};
  char secretKey[aCURVE_KEY_TEXT] = {};
  const aErr err = aCurveKeys_LoadPair((directory + "/server.key").c_str(), publicKey, secretKey);
  if (err != aErrNone)
    fprintf(stderr, "wfshare: no server key pair in %s/server.key_secret: %s\n", directory.c_str(),
            aError_GetErrorText(err));
  return err == aErrNone;
}

void _logRefusal(const char* address, const char* reason) {
  fprintf(stderr, "wfshare: refused %s: %s\n", address, reason);
  fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!_parse(argc, argv, &options)) {
    fputs(kUsage, stderr);
    return 2;
  }
  if (!options.keygen.empty()) return _keygen(options.keygen);
  if (!options.curveDirectory.empty() && !_curveDirectoryUsable(options.curveDirectory)) return 1;
  aServerAccess_SetRefusalLog(_logRefusal);
  // Every thread the library starts inherits this mask, so the stop signals
  // wait for sigwait below and the tear-down runs in order on this thread.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  Link link("wfshare");
  aShareConfig config;
  config.enabled = 1;
  config.fallback = 0;  // never attach to somebody else's server instead
  config.localOnly = options.localOnly ? 1 : 0;
  config.networkInterface = options.networkInterface;
  _setField(config.allow, options.allow);  // checked while parsing
  _setField(config.curveDirectory, options.curveDirectory);
  link.setConfig(config);
  const aErr err = link.discoverAndConnect(USB, options.serialNumber);
  if (err != aErrNone) {
    fprintf(stderr, "wfshare: cannot share %08X: %s\n", options.serialNumber, aError_GetErrorText(err));
    return 1;
  }
  link.getConfig(&config);
  char address[INET_ADDRSTRLEN] = {};
  in_addr where{};
  where.s_addr = config.networkInterface;
  inet_ntop(AF_INET, &where, address, sizeof address);
  printf("sharing %08X %s:%u\n", options.serialNumber, address, config.port);
  fflush(stdout);

  int signal = 0;
  sigwait(&stops, &signal);
  link.disconnect();  // the client link, then the USB link and its server
  fprintf(stderr, "wfshare: stopped\n");
  return 0;
}
