// Connects to a module by its serial number and prints the samples its system
// entity streams (every option) as they arrive, until Ctrl-C.
//
//   stream_samples usb 40F5849A
//   stream_samples tcp 40F5849A
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/aError.h"
#include "common/aUEI.h"
#include "common/discover.h"
#include "cpp/Link.h"
#include "cpp/Module.h"
#include "example_support.h"

using Quorvant::Wrenfield::Link;
using Quorvant::Wrenfield::Module;
using Quorvant::Wrenfield::STREAM_WILDCARD;

namespace {

std::atomic<bool> interrupted{false};

void onInterrupt(int) { interrupted = true; }

// Runs on the library's stream worker thread, one call per sample.
uint8_t printSample(const aPacket* packet, void*) {
  uint64_t timestamp = 0;
  uint32_t value = 0;
  uint8_t subindex = 0;
  const uint8_t option = packet->data[1] & UEI_OPTION_MASK;
  if (Link::getStreamSample(packet, &timestamp, &value, &subindex) != aErrNone) {
    printf("option %2u: a sample without a value (type %u)\n", option, Link::getStreamPacketType(packet));
  } else {
    printf("option %2u subindex %u: %10u  at %llu us\n", option, subindex, value,
           static_cast<unsigned long long>(timestamp));
  }
  fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  linkType transport = INVALID;
  if (argc != 3 || !parseTransport(argv[1], &transport)) {
    fprintf(stderr, "usage: %s usb|tcp SERIAL\n", argv[0]);
    return 2;
  }
  const uint32_t serial = parseSerial(argv[2]);

  Module module(0);
  aErr error = connectDirect(module, transport, serial);
  if (error != aErrNone) {
    fprintf(stderr, "connect to %08X: %s\n", serial, aError_GetErrorText(error));
    return 1;
  }

  // Every option (0xFF) of the system entity, index 0.
  const uint8_t systemEntity = 0x03;
  Link* link = module.getLink();
  error = link->registerStreamCallback(module.getModuleAddress(), systemEntity, STREAM_WILDCARD, 0, true,
                                       printSample, nullptr);
  if (error != aErrNone) {
    fprintf(stderr, "subscribe: %s\n", aError_GetErrorText(error));
    return 1;
  }
  printf("streaming from %08X; Ctrl-C ends\n", serial);
  fflush(stdout);

  std::signal(SIGINT, onInterrupt);
  std::signal(SIGTERM, onInterrupt);
  while (!interrupted) std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // Unsubscribing stops the callbacks before the module is disconnected.
  link->registerStreamCallback(module.getModuleAddress(), systemEntity, STREAM_WILDCARD, 0, false, nullptr, nullptr);
  module.disconnect();
  printf("stopped\n");
  return 0;
}
