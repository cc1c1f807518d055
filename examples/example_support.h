// What the examples share: reporting a failed call, naming a module on the
// command line (usb|tcp and its serial number) and connecting to it directly,
// not through a sharing server, as a program that owns the module does.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/aError.h"
#include "common/discover.h"
#include "cpp/Module.h"

// "usb" or "tcp" into `transport`; false for anything else.
inline bool parseTransport(const char* text, linkType* transport) {
  if (strcmp(text, "usb") == 0) {
    *transport = USB;
  } else if (strcmp(text, "tcp") == 0) {
    *transport = TCPIP;
  } else {
    return false;
  }
  return true;
}

// A serial number as the command line gives it, in hexadecimal.
inline uint32_t parseSerial(const char* text) { return static_cast<uint32_t>(strtoul(text, nullptr, 16)); }

inline aErr connectDirect(Quorvant::Wrenfield::Module& module, linkType transport, uint32_t serial) {
  Quorvant::Wrenfield::aShareConfig config;
  config.enabled = 0;
  config.fallback = 0;
  module.setConfig(config);
  return module.connect(transport, serial);
}

inline int fail(const char* what, aErr error) {
  fprintf(stderr, "%s: %s\n", what, aError_GetErrorText(error));
  return 1;
}
