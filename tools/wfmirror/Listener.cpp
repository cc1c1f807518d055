/*
 * Resolves the host and port, then binds a non-blocking listening socket on the first address
 * found. It returns the socket with the port actually bound and whether it is IPv6, or the error
 * text from getaddrinfo or from the socket call that failed.
 */
#include "Listener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

Listener Listen(const std::string& host, const std::string& port, int backlog) {
  Listener listener;
  std::string name = host;
  // A bracketed IPv6 literal such as "[::1]" is unwrapped to "::1" for getaddrinfo; "[]" is left
  // as it is.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICSERV makes getaddrinfo take the port as digits only, with no service-name lookup.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int failed = getaddrinfo(name.c_str(), port.c_str(), &hints, &found); failed != 0) {
    listener.error = gai_strerror(failed);
    return listener;
  }
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, &freeaddrinfo);
  // The server's threads take connections from one socket: it never blocks.
  const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int on = 1;
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, backlog) != 0) {
    listener.error = strerror(errno);
    if (fd >= 0) close(fd);
    return listener;
  }
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  // Reading the bound address back gives the real port even when port "0" let the kernel choose
  // one.
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size);
  listener.ipv6 = bound.ss_family == AF_INET6;
  listener.port = ntohs(listener.ipv6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                      : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  listener.fd = fd;
  return listener;
}
