/*
 * Offers a module's byte stream on a pseudo-terminal. open makes a raw, nonblocking pair, keeps
 * the slave end open and wraps the master in a Connection, which is passed to the LinkSide with
 * every chunk the host writes. watch registers the master with the Poller and adds POLLOUT while
 * the connection is blocked. disconnect drops the pair and calls open again, which also points any
 * configured link at the new terminal.
 */
#include "PtyTransport.h"
#include "PtyLink.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace wfsim {

PtyTransport::PtyTransport(const TransportConfig& config, const std::string& serialText, LinkSide& link)
    : link_(link),
      serialText_(serialText),
      kind_(config.kind == TransportConfig::Kind::UsbNode ? "usb-node" : "serial"),
      linkPath_(config.link) {
  open();
}

PtyTransport::~PtyTransport() {
  // The connection is dropped first, then the slave, and only then is the stable name removed, so
  // the name never points at a terminal that is already gone.
  connection_.reset();
  if (slave_ >= 0) close(slave_);
  if (!linkPath_.empty()) unlink(linkPath_.c_str());
}

void PtyTransport::open() {
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    throw std::runtime_error(std::string("pty: ") + strerror(errno));
  }
  termios raw{};
  tcgetattr(slave, &raw);
  cfmakeraw(&raw);
  // Raw mode on the slave turns off echo and line editing, so every byte the host writes arrives
  // unchanged and none is echoed back to it.
  tcsetattr(slave, TCSANOW, &raw);
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  // The slave's device path is the name the host opens, and it is reported in readyLine.
  path_ = ttyname(slave);
  slave_ = slave;
  connection_ = std::make_unique<Connection>(master);
  if (!linkPath_.empty()) {
    linkPtyPath(path_, linkPath_);
  }
}

std::string PtyTransport::readyLine() const { return "pty " + serialText_ + " " + path_; }

void PtyTransport::watch(Poller& poller) {
  if (!connection_) return;
  short events = POLLIN;
  if (connection_->blocked()) events |= POLLOUT;
  poller.add(connection_->fd(), events, [this](short revents) { readable(revents); });
}

void PtyTransport::readable(short revents) {
  if ((revents & POLLIN) == 0) return;
  uint8_t buffer[4096];
  ssize_t n = connection_->receive(buffer, sizeof buffer);
  if (n <= 0) return;  // the simulator's own hold on the terminal keeps the line up
  // The note is made only on the first data after an open; disconnect makes a new Connection,
  // which starts out not live.
  if (!connection_->live) link_.note(*this, "host opened the line");
  connection_->live = true;
  link_.received(*this, *connection_, buffer, static_cast<size_t>(n));
}

void PtyTransport::disconnect() {
  link_.note(*this, "line hung up");
  connection_.reset();
  close(slave_);
  slave_ = -1;
  // Reopening can throw std::runtime_error just like the constructor, and it leaves connection_
  // empty only if that happens.
  open();
}

}  // namespace wfsim
