// The TCP client stream kind. The descriptor is non-blocking: get answers at
// once, the wait operation lets a reader sleep on the socket, and writes give
// up after a bounded number of paced attempts. A write cut by a reconnection
// starts over on the new connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <vector>

#include "common/aDebug.h"
#include "common/aStream.h"
#include "common/aTime.h"
#include "common/unix_descriptor.h"

namespace {

constexpr uint16_t kSocketTag = 0xDEAD;
constexpr uint32_t kConnected = 0x1;
constexpr unsigned long kConnectTimeoutMs = 5000;
constexpr unsigned long kWritePauseMs = 60;
constexpr int kWriteAttempts = 10;

struct SocketReference {
  uint32_t port;
  sockaddr_in address;
  std::atomic<int> descriptor{-1};
  std::atomic<uint32_t> flags{0};
  uint16_t tag;
  // The reader and the writer may both reconnect. A send and a receive share
  // `io`, so neither waits for the other (a sender the scheduler preempts
  // inside send() would otherwise hold up the reply behind it); a
  // reconnection or close holds it alone. It is never held across a pause.
  std::shared_mutex io;
  // Connections attempted, changed under `io`: a loss is mended once. Atomic
  // because the link's caller reads it to learn whether the peer went away.
  std::atomic<uint64_t> generation{0};
  // Whether the peer sent a byte on the connection since it was last made: a
  // remade connection that closes before it carried anything is the failed
  // reconnection (a peer that takes connections but closes them at once is
  // gone), not a new loss to mend again and again.
  std::atomic<bool> heard{false};
  // Threads sleeping on the descriptor without `io` (the reader's wait, the
  // writer's pause), and descriptors replaced meanwhile: those are shut down,
  // which wakes the sleepers, and closed by the last one to wake, so a sleeper
  // never waits on a closed descriptor or on one reused for another file.
  // Under `sleeping`, which is never held across a wait.
  std::mutex sleeping;
  int sleepers = 0;
  std::vector<int> retired;
  // Received bytes not yet handed out; touched by the reading thread only.
  uint8_t buffer[1024];
  size_t available = 0;
  size_t position = 0;
};

bool _isValid(const SocketReference* self) { return self != nullptr && self->tag == kSocketTag; }
bool _isConnected(const SocketReference* self) { return (self->flags & kConnected) != 0; }

// Runs with `io` held alone.
void _close(SocketReference* self) {
  const int descriptor = self->descriptor.exchange(-1);
  self->flags &= ~kConnected;
  if (descriptor < 0) return;
  std::lock_guard<std::mutex> guard(self->sleeping);
  if (self->sleepers > 0) {
    shutdown(descriptor, SHUT_RDWR);
    self->retired.push_back(descriptor);
  } else {
    close(descriptor);
  }
}

// Runs with `sleeping` held.
void _closeRetired(SocketReference* self) {
  for (const int old : self->retired) close(old);
  self->retired.clear();
}

// Sleeps on the current descriptor (`await` is one of the bounded waits)
// without holding `io`, so the other thread may replace it meanwhile.
aErr _sleepOn(SocketReference* self, aErr (*await)(int, unsigned long), unsigned long timeoutMs) {
  int descriptor = -1;
  {
    std::shared_lock<std::shared_mutex> shared(self->io);
    std::lock_guard<std::mutex> guard(self->sleeping);
    descriptor = self->descriptor;
    if (descriptor < 0) return aErrNone;  // the next call on the stream reports the loss
    ++self->sleepers;
  }
  const aErr result = await(descriptor, timeoutMs);
  std::lock_guard<std::mutex> guard(self->sleeping);
  if (--self->sleepers == 0) _closeRetired(self);
  return result;
}

aErr _connectError(int error) {
  switch (error) {
    case EAGAIN:
    case ECONNRESET:
    case ETIMEDOUT:
    case ECONNREFUSED: return aErrConnection;
    default: return aErrIO;
  }
}

// Connects without blocking longer than kConnectTimeoutMs, so an address that
// swallows the handshake cannot hold a caller for minutes.
int _connect(const sockaddr_in& address, aErr* err) {
  const int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (descriptor < 0) {
    *err = aErrIO;
    return -1;
  }
  int error = 0;
  if (connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      if (aDescriptor_AwaitWritable(descriptor, kConnectTimeoutMs) != aErrNone) {
        error = ETIMEDOUT;
      } else {
        socklen_t size = sizeof error;
        if (getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
      }
    }
  }
  if (error != 0) {
    close(descriptor);
    *err = _connectError(error);
    return -1;
  }
  *err = aErrNone;
  return descriptor;
}

aErr _setOptions(int descriptor) {
  const int on = 1;
  const timeval noTimeout{0, 0};
  const linger resetOnClose{1, 0};
  if (setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
      setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &noTimeout, sizeof noTimeout) != 0 ||
      setsockopt(descriptor, SOL_SOCKET, SO_LINGER, &resetOnClose, sizeof resetOnClose) != 0) {
    return aErrIO;
  }
  return aErrNone;
}

// (Re)connects; runs with `io` held alone.
aErr _reconnect(SocketReference* self) {
  if (!_isValid(self)) return aErrInitialization;
  ++self->generation;
  _close(self);
  aErr err = aErrNone;
  const int descriptor = _connect(self->address, &err);
  if (descriptor < 0) return err;
  err = _setOptions(descriptor);
  if (err != aErrNone) {
    close(descriptor);
    return err;
  }
  self->descriptor = descriptor;
  self->flags |= kConnected;
  self->heard = false;
  return aErrNone;
}

bool _isLoss(int error) { return error == ECONNRESET || error == ENOTCONN || error == ETIMEDOUT; }

// One receive into the buffer: aErrNone with bytes, aErrNotReady with none yet,
// aErrEOF when the peer closed or reset the connection, aErrConnection for
// any other failure.
aErr _receive(SocketReference* self) {
  const ssize_t count = recv(self->descriptor, self->buffer, sizeof self->buffer, 0);
  if (count > 0) {
    self->available = static_cast<size_t>(count);
    self->position = 0;
    self->heard = true;
    return aErrNone;
  }
  if (count == 0) return aErrEOF;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return aErrNotReady;
  return _isLoss(errno) ? aErrEOF : aErrConnection;
}

aErr sSocketGet(uint8_t* byte, void* reference) {
  auto* self = static_cast<SocketReference*>(reference);
  if (!_isValid(self) || byte == nullptr) return aErrParam;
  if (self->available == 0) {
    uint64_t seen = 0;
    aErr err = aErrNone;
    {
      std::shared_lock<std::shared_mutex> shared(self->io);
      if (!_isConnected(self)) return aErrConnection;
      seen = self->generation;
      err = _receive(self);
    }
    if (err == aErrEOF) {
      // The peer went away (closed or reset): one reconnection (unless the
      // writer made it meanwhile), then the loss stands.
      aDebug_Print(aDEBUG_LINK, " socket stream: connection lost, reconnecting\n");
      std::lock_guard<std::shared_mutex> guard(self->io);
      if (self->generation == seen && seen > 1 && !self->heard) {
        _close(self);
        return aErrConnection;
      }
      if (self->generation == seen && _reconnect(self) != aErrNone) return aErrConnection;
      if (!_isConnected(self)) return aErrConnection;
      err = _receive(self);
      if (err == aErrEOF) {
        _close(self);
        return aErrConnection;
      }
    }
    if (err != aErrNone) return err;
  }
  *byte = self->buffer[self->position++];
  --self->available;
  return aErrNone;
}

aErr sSocketWait(unsigned long timeoutMs, void* reference) {
  auto* self = static_cast<SocketReference*>(reference);
  if (!_isValid(self) || self->available > 0) return aErrNone;
  return _sleepOn(self, aDescriptor_AwaitReadable, timeoutMs);
}

aErr sSocketWrite(const uint8_t* data, size_t length, void* reference) {
  auto* self = static_cast<SocketReference*>(reference);
  if (!_isValid(self) || data == nullptr) return aErrParam;
  size_t sent = 0;
  int attempts = 0;
  uint64_t carrying = 0;  // the connection that took the bytes sent so far
  while (sent < length) {
    uint64_t seen = 0;
    ssize_t count = 0;
    int error = 0;
    {
      std::shared_lock<std::shared_mutex> shared(self->io);
      if (!_isConnected(self)) return aErrConnection;
      seen = self->generation;
      // A new connection starts with the whole write: the tail of a cut one
      // would reach the module as the start of a frame.
      if (seen != carrying) sent = 0;
      carrying = seen;
      count = send(self->descriptor, data + sent, length - sent, MSG_NOSIGNAL);
      error = errno;
    }
    bool reconnected = false;
    if (count > 0) {
      sent += static_cast<size_t>(count);
      if (sent == length) break;
      attempts = 1;
    } else if (error == EINTR) {
      continue;
    } else if (error == EAGAIN || error == EWOULDBLOCK) {
      ++attempts;
    } else if (error == EPIPE || _isLoss(error)) {
      std::lock_guard<std::shared_mutex> guard(self->io);
      if (self->generation == seen && _reconnect(self) != aErrNone) return aErrConnection;
      reconnected = true;
      ++attempts;
    } else {
      return aErrIO;
    }
    if (attempts >= kWriteAttempts) break;
    if (reconnected) {
      aTime_MSSleep(kWritePauseMs);
    } else {
      _sleepOn(self, aDescriptor_AwaitWritable, kWritePauseMs);
    }
  }
  if (sent < length) {
    aDebug_Print(aDEBUG_LINK, " socket stream: gave up writing with %zu of %zu bytes sent\n", sent, length);
    return aErrWrite;
  }
  return aErrNone;
}

uint64_t sSocketReconnections(void* reference) {
  const auto* self = static_cast<const SocketReference*>(reference);
  if (!_isValid(self)) return 0;
  const uint64_t attempts = self->generation;
  return attempts > 0 ? attempts - 1 : 0;  // the first is the connection made at creation
}

aErr sSocketPut(uint8_t byte, void* reference) { return sSocketWrite(&byte, 1, reference); }

aErr sSocketDelete(void* reference) {
  auto* self = static_cast<SocketReference*>(reference);
  if (!_isValid(self)) return aErrParam;
  {
    std::lock_guard<std::shared_mutex> guard(self->io);
    _close(self);
    std::lock_guard<std::mutex> asleep(self->sleeping);
    _closeRetired(self);
    self->flags = 0;
    self->tag = 0;
  }
  delete self;
  return aErrNone;
}

}  // namespace

aErr aStream_CreateSocket(uint32_t address, uint16_t port, aStreamRef* stream) {
  if (stream == nullptr) return aErrResource;
  *stream = nullptr;
  auto* self = new (std::nothrow) SocketReference{};
  if (self == nullptr) return aErrResource;
  self->port = port;
  self->address.sin_family = AF_INET;
  self->address.sin_port = htons(port);
  self->address.sin_addr.s_addr = address;
  self->tag = kSocketTag;
  aErr err = aErrNone;
  {
    std::lock_guard<std::shared_mutex> guard(self->io);
    err = _reconnect(self);
  }
  aStreamRef created = err == aErrNone ? aStream_Create(sSocketGet, sSocketPut, sSocketWrite, sSocketDelete, self)
                                       : nullptr;
  if (created == nullptr) {
    sSocketDelete(self);
    return aErrResource;
  }
  aStream_SetWait(created, sSocketWait);
  aStream_SetReconnections(created, sSocketReconnections);
  *stream = created;
  return aErrNone;
}
