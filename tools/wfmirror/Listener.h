// The listening socket wfmirror serves on.
#pragma once

#include <string>

struct Listener {
  int fd = -1;   // -1 when it could not be opened; `error` says why
  int port = 0;  // the port bound, also when 0 was asked for
  bool ipv6 = false;
  std::string error;
};

// Binds `host` (a name, an IPv4 address, or an IPv6 address in brackets) and
// `port`, and listens with room for `backlog` waiting connections.
Listener Listen(const std::string& host, const std::string& port, int backlog);
