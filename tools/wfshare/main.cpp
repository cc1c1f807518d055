// wfshare: opens one USB module with link sharing on, so that other programs
// of this host (or, unless local-only, of the network) can use it at the same
// time as aShare clients; answers aShare discovery; serves until SIGINT or
// SIGTERM, then tears the server, the USB link and its own client down.
#include <arpa/inet.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/aError.h"
#include "cpp/Link.h"

namespace {

using Quorvant::Wrenfield::aShareConfig;
using Quorvant::Wrenfield::Link;

constexpr const char* kUsage =
    "usage: wfshare SERIAL [--local-only] [--interface ADDR]\n"
    "  SERIAL           the USB module's serial number (8 hexadecimal digits)\n"
    "  --local-only     serve this host only (127.0.0.1); discovery by the local\n"
    "                   multicast request\n"
    "  --interface ADDR serve on this IPv4 interface and answer discovery beacons\n"
    "                   there (default: the first interface other than loopback)\n"
    "Prints \"sharing SERIAL ADDRESS:PORT\" once the server listens; runs until\n"
    "SIGINT or SIGTERM.\n";

struct Options {
  uint32_t serialNumber = 0;
  bool localOnly = false;
  uint32_t networkInterface = htonl(INADDR_LOOPBACK);
};

bool _parse_serial(const char* text, uint32_t* serialNumber) {
  if (strlen(text) != 8 || strspn(text, "0123456789abcdefABCDEF") != 8) return false;
  *serialNumber = static_cast<uint32_t>(strtoul(text, nullptr, 16));
  return *serialNumber != 0;
}

bool _parse(int argc, char** argv, Options* options) {
  if (argc < 2 || !_parse_serial(argv[1], &options->serialNumber)) return false;
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--local-only") {
      options->localOnly = true;
    } else if (option == "--interface" && i + 1 < argc) {
      in_addr parsed{};
      if (inet_pton(AF_INET, argv[++i], &parsed) != 1) return false;
      options->networkInterface = parsed.s_addr;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!_parse(argc, argv, &options)) {
    fputs(kUsage, stderr);
    return 2;
  }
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
