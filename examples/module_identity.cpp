// Connects to one module over TCP/IP by address and port and prints what its
// system entity says about it: serial number, model and firmware version.
//
//   module_identity 192.168.1.20 4000
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>

#include "common/aDefs.h"
#include "common/aError.h"
#include "common/aVersion.h"
#include "common/discover.h"
#include "cpp/Module.h"
#include "cpp/SystemClass.h"
#include "example_support.h"

using Quorvant::Wrenfield::Module;
using Quorvant::Wrenfield::SystemClass;

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s IPV4-ADDRESS PORT\n", argv[0]);
    return 2;
  }
  in_addr address{};
  char* end = nullptr;
  const unsigned long port = strtoul(argv[2], &end, 10);
  if (inet_pton(AF_INET, argv[1], &address) != 1 || *end != '\0' || port == 0 || port > 65535) {
    fprintf(stderr, "not an IPv4 address and port: %s %s\n", argv[1], argv[2]);
    return 2;
  }

  linkSpec spec{};
  spec.type = TCPIP;
  spec.ipAddress = address.s_addr;  // network byte order
  spec.ipPort = static_cast<uint32_t>(port);

  // The module's address on its network is learned once the link runs.
  Module module(0);
  aErr error = module.connectFromSpec(spec);
  if (error != aErrNone) return fail("connect", error);

  SystemClass system;
  system.init(&module, 0);
  uint32_t serial = 0, version = 0;
  uint8_t model = 0;
  if ((error = system.getSerialNumber(&serial)) != aErrNone) return fail("serial number", error);
  if ((error = system.getModel(&model)) != aErrNone) return fail("model", error);
  if ((error = system.getVersion(&version)) != aErrNone) return fail("version", error);
  char versionText[32];
  aVersion_ParseString(version, versionText, sizeof versionText);

  printf("serial number: %08X\n", serial);
  printf("model: %s (%u)\n", aDefs_GetModelName(model), model);
  printf("version: %s\n", versionText);
  module.disconnect();
  return 0;
}
