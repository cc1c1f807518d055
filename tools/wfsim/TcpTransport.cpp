/*
 * Serves a module over TCP: the constructor binds a non-blocking IPv4 listener, and each poll
 * round watch registers it and the current connection. accept installs a new connection, replacing
 * any earlier one, unless the module is away. readable hands incoming bytes to the link side, or
 * drops the connection when the host closes it. leave and disconnect drop the connection, and
 * leave also sets awayUntil_, which accept checks before taking the next host.
 */
#include "TcpTransport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "PacketLog.h"

namespace wfsim {

TcpTransport::TcpTransport(const TransportConfig& config, const std::string& serialText, LinkSide& link)
    : link_(link), serialText_(serialText), address_(config.address) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(config.port);
  if (inet_pton(AF_INET, config.address.c_str(), &local.sin_addr) != 1) {
    throw std::runtime_error("tcp: not an IPv4 address: " + config.address);
  }
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error(std::string("tcp: socket: ") + strerror(errno));
  int on = 1;
  // Lets a restarted simulator bind the same port again while sockets from an earlier run linger.
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || listen(listener_, 8) != 0) {
    std::string reason = strerror(errno);
    // A throwing constructor runs no destructor, so the listener must be closed here.
    close(listener_);
    throw std::runtime_error("tcp: cannot listen on " + config.address + ":" + std::to_string(config.port) + ": " +
                             reason);
  }
  // Reads back the bound port, so a configured port of 0 reports the port the system chose.
  socklen_t size = sizeof local;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&local), &size);
  port_ = ntohs(local.sin_port);
}

TcpTransport::~TcpTransport() {
  connection_.reset();
  if (listener_ >= 0) close(listener_);
}

std::string TcpTransport::readyLine() const { return "tcp " + serialText_ + " " + address_ + ":" + std::to_string(port_); }

void TcpTransport::watch(Poller& poller) {
  poller.add(listener_, POLLIN, [this](short) { accept(); });
  if (connection_) {
    short events = POLLIN;
    // POLLOUT is asked for only while due bytes are stuck; otherwise an always-writable socket
    // would wake the loop on every round.
    if (connection_->blocked()) events |= POLLOUT;
    poller.add(connection_->fd(), events, [this](short revents) { readable(revents); });
  }
}

void TcpTransport::accept() {
  int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  // A refused host sees its connection accepted and closed at once. With UINT64_MAX in awayUntil_,
  // this holds forever.
  if (awayUntil_ && nowMs() < *awayUntil_) {
    close(fd);
    link_.note(*this, "connection refused: the module is away");
    return;
  }
  // Once the away time has passed, it is cleared so later accepts skip the check.
  awayUntil_.reset();
  int on = 1;
  // Replies are single small packets: send each at once.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  link_.note(*this, connection_ ? "connection replaced" : "connected");
  // Replacing the pointer destroys the previous Connection; only the newest host is served.
  connection_ = std::make_unique<Connection>(fd);
  connection_->live = true;
}

void TcpTransport::readable(short revents) {
  if (!connection_) return;
  // Writable alone only wakes the loop, whose flush then writes.
  if ((revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
  uint8_t buffer[4096];
  ssize_t n = connection_->receive(buffer, sizeof buffer);
  if (n > 0) {
    link_.received(*this, *connection_, buffer, static_cast<size_t>(n));
    return;
  }
  // A would-block or interrupted read is not an end; a zero return or any other error counts as
  // the host closing.
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  link_.note(*this, "host closed the connection");
  connection_.reset();
}

void TcpTransport::leave(const LinkLeave& how) {
  disconnect();
  // A module that never returns gets UINT64_MAX. One that returns after 300 ms gets now plus 300.
  awayUntil_ = how.returns ? nowMs() + how.awayMs : UINT64_MAX;
}

void TcpTransport::disconnect() {
  if (!connection_) return;
  link_.note(*this, "connection dropped");
  connection_.reset();
}

}  // namespace wfsim
