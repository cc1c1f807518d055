// The virtual bus's socket: the host processes' sessions, their requests
// read whole from the stream and their replies written back in order.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>

#include "VirtualBusState.h"

namespace wfsim {

using vbus::Reader;
using vbus::Writer;

namespace {

// Replies a host leaves unread; beyond this the host is dropped.
constexpr size_t kMaxPendingOutput = 1024 * 1024;

}  // namespace

// Binds and listens on a nonblocking listener at the path; any failure throws, and once the
// listener exists it is closed before throwing.
VirtualBus::VirtualBus(const std::string& socketPath, unsigned restartMs, PacketLog& log)
    : path_(socketPath), restartMs_(restartMs), log_(log) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy below includes the terminating NUL, so a path as long as sun_path is rejected as
  // well.
  if (path_.size() >= sizeof address.sun_path) throw std::runtime_error("virtual bus: socket path too long: " + path_);
  memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  // Only a socket (ours, from an earlier run) is replaced.
  struct stat info {};
  // lstat does not follow links, so a symlink at the path counts as not a socket and is refused
  // rather than unlinked.
  if (lstat(path_.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) throw std::runtime_error("virtual bus: " + path_ + " exists and is not a socket");
    unlink(path_.c_str());
  }
  listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error(std::string("virtual bus: socket: ") + strerror(errno));
  if (bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 16) != 0) {
    // errno is saved first because close may overwrite it.
    const std::string reason = strerror(errno);
    close(listener_);
    throw std::runtime_error("virtual bus: cannot serve " + path_ + ": " + reason);
  }
}

// The USB transport callbacks are cleared so a transport no longer calls back into this bus once
// it is gone.
VirtualBus::~VirtualBus() {
  for (const std::unique_ptr<Session>& session : sessions_) close(session->fd);
  for (const std::unique_ptr<Slot>& slot : slots_) {
    if (auto* port = dynamic_cast<UsbTransport*>(slot->device)) {
      port->onDisconnect = nullptr;
      port->onLeave = nullptr;
    }
  }
  close(listener_);
  unlink(path_.c_str());
}

// POLLOUT is requested only while replies are queued, so an idle session does not wake the loop.
// Wait deadlines and reattach times become poller wake times, so timeouts and reattaches can fire
// with no socket activity.
void VirtualBus::watch(Poller& poller) {
  poller.add(listener_, POLLIN, [this](short) { accept(); });
  for (const std::unique_ptr<Session>& session : sessions_) {
    Session* self = session.get();
    short events = POLLIN;
    if (!self->output.empty()) events |= POLLOUT;
    poller.add(self->fd, events, [this, self](short revents) {
      // Queued output is drained before new input is read and served.
      if ((revents & POLLOUT) != 0) flush(*self);
      if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) readable(*self);
    });
    if (self->waiting) poller.wakeAt(self->waiting->deadline);
  }
  for (const std::unique_ptr<Slot>& slot : slots_) {
    if (slot->reattachAt) poller.wakeAt(*slot->reattachAt);
  }
}

void VirtualBus::accept() {
  const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  // A failed accept is ignored; the listener stays registered and the next readiness tries again.
  if (fd < 0) return;
  auto session = std::make_unique<Session>();
  // Slots record ownership by this key in claimer and hidHolder, so each session gets its own key.
  session->key = nextSessionKey_++;
  session->fd = fd;
  sessions_.push_back(std::move(session));
}

void VirtualBus::readable(Session& session) {
  // An ended session keeps its object with fd -1, and its callbacks stop here.
  if (session.fd < 0) return;
  uint8_t buffer[8192];
  const ssize_t n = read(session.fd, buffer, sizeof buffer);
  // A read of 0 means the host closed its end; EAGAIN and EINTR leave the session for the next
  // poll.
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
    endSession(session);
    return;
  }
  if (n < 0) return;
  session.input.insert(session.input.end(), buffer, buffer + n);
  serve(session);
}

void VirtualBus::serve(Session& session) {
  // Each pass handles one whole frame. While a request waits for data, later frames stay buffered
  // so replies keep request order.
  while (session.fd >= 0 && !session.closing && !session.waiting && session.input.size() >= vbus::kHeaderSize) {
    const std::optional<vbus::Header> header = vbus::parseHeader(session.input.data());
    if (!header || !vbus::isRequest(header->type)) {
      // Not this protocol or version: say so and end the session.
      reply(session, static_cast<uint8_t>(session.input[3] & 0x7F), WFUSB_ERROR_NOT_SUPPORTED);
      session.closing = true;
      session.input.clear();
      flush(session);
      return;
    }
    // For example, with a declared length of 10 and only 4 payload bytes buffered, nothing is
    // consumed until the other 6 arrive.
    if (session.input.size() < vbus::kHeaderSize + header->length) return;  // the rest is still coming
    // The frame is copied and removed before handling, so the loop starts at the next frame
    // whatever handle does to the session.
    std::vector<uint8_t> payload(session.input.begin() + vbus::kHeaderSize,
                                 session.input.begin() + static_cast<std::ptrdiff_t>(vbus::kHeaderSize + header->length));
    session.input.erase(session.input.begin(),
                        session.input.begin() + static_cast<std::ptrdiff_t>(vbus::kHeaderSize + header->length));
    Reader request(payload);
    handle(session, header->type, request);
  }
}

// The payload is the status followed by the data, framed with the request type plus the reply bit.
void VirtualBus::reply(Session& session, uint8_t type, int32_t status, const std::vector<uint8_t>& data) {
  Writer payload;
  payload.i32(status).bytes(data.data(), data.size());
  const std::vector<uint8_t> bytes = vbus::frame(static_cast<uint8_t>(type | vbus::kReplyBit), payload.data());
  session.output.insert(session.output.end(), bytes.begin(), bytes.end());
  // A host that stops reading its replies is dropped once more than kMaxPendingOutput bytes are
  // queued.
  if (session.output.size() > kMaxPendingOutput) {
    endSession(session);
    return;
  }
  flush(session);
}

void VirtualBus::flush(Session& session) {
  while (session.fd >= 0 && !session.output.empty()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error here instead of a SIGPIPE.
    const ssize_t n = send(session.fd, session.output.data(), session.output.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      endSession(session);
      return;
    }
    // Only the bytes actually sent are removed, so a partial send resumes where it stopped.
    session.output.erase(session.output.begin(), session.output.begin() + n);
  }
  // A closing session ends only after its last reply is out.
  if (session.closing && session.output.empty()) endSession(session);
}

void VirtualBus::endSession(Session& session) {
  // Repeat calls return here, so any path may end a session.
  if (session.fd < 0) return;
  close(session.fd);
  session.fd = -1;
  // The pending wait is dropped so no timeout reply is made for the closed session.
  session.waiting.reset();
  // What the host held goes with it, as the kernel releases a dead process's claims.
  for (const std::unique_ptr<Slot>& slot : slots_) {
    if (slot->claimer == session.key) {
      slot->claimer = 0;
      // Clearing the token keeps the old claim's token from matching, and the device is told it is
      // no longer claimed.
      slot->token = 0;
      slot->device->claimed(false);
    }
    if (slot->hidHolder == session.key) slot->hidHolder = 0;
  }
}

}  // namespace wfsim
