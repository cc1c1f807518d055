// The HTTP side of wfmirror, on GNU libmicrohttpd: a few threads each run an
// epoll loop over many connections, so slow or idle clients hold a little
// memory, never a thread. It enforces the limits (request size and count of
// headers, GET without a body, the deadline for a request, idle time,
// connections in all and per address), streams each answer in pieces, and logs
// every request. What a query means is the Mirror's business.
#pragma once

#include <memory>

#include "AccessLog.h"
#include "Mirror.h"
#include "Options.h"

class HttpServer {
 public:
  HttpServer(const Mirror& mirror, AccessLog& log, const ServerLimits& limits);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves on the listening socket `fd`, which it takes over. False when
  // the server cannot start.
  bool Start(int fd, bool ipv6);
  // Ends the connections whose request is late. Call it a few times a second.
  void ExpireLateRequests();
  // Closes every connection and stops serving. False when connections
  // outlive the time they are given to end: the library then still runs,
  // since stopping it while it takes a connection's request apart can crash
  // it, and the caller must end the process at once (_exit), which closes them.
  bool Stop();

 private:
  struct State;
  std::unique_ptr<State> state;
};
