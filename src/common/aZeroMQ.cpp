/*
 * Sets up CZMQ once and gives the link shared ZeroMQ helpers: handing a caught interrupt back to
 * the process, unique in-process endpoints, a connected DEALER pair, paced frame sends, and a look
 * at whether a socket holds input. ZeroMQWatch keeps the last answer about a socket's input and
 * asks ZeroMQ again only on news or a pending ask.
 */
#include "common/aZeroMQ.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "common/aDebug.h"
#include "common/aTime.h"

void aZeroMQ_Init() {
  static std::once_flag once;
  // call_once runs the setup a single time; concurrent first callers wait until it ends.
  std::call_once(once, [] {
    zsys_handler_set(nullptr);
    zsys_init();
  });
}

bool aZeroMQ_ForwardInterrupt(uint32_t debugArea) {
  // Set by a signal handler while the link's threads run: read and cleared as an atomic.
  if (__atomic_load_n(&zsys_interrupted, __ATOMIC_RELAXED) == 0) return false;
  // The handler CZMQ replaced is restored before SIGINT is raised on this process, so that handler
  // sees the interrupt.
  zsys_handler_reset();
  const int sent = kill(getpid(), SIGINT);
  aDebug_Print(debugArea, "Ctrl+C signal for pid: %d Success: %d\n", static_cast<int>(getpid()), sent == 0);
  __atomic_store_n(&zsys_interrupted, 0, __ATOMIC_RELAXED);
  return true;
}

void aZeroMQ_UniqueEndpoint(char* buffer, size_t size, const char* kind) {
  static std::atomic<unsigned> made{0};
  // The atomic post-increment gives each call its own number, e.g. the third call with "pair" gets
  // suffix 2; snprintf truncates to size.
  snprintf(buffer, size, "inproc://wrenfield-%s-%u", kind, made++);
}

aErr aZeroMQPair_Create(aZeroMQPair* pair) {
  aZeroMQ_Init();
  pair->bound = zsock_new(ZMQ_DEALER);
  pair->connected = zsock_new(ZMQ_DEALER);
  if (pair->bound == nullptr || pair->connected == nullptr) return aErrMemory;
  // Neither end ever waits for a busy peer: a frame that cannot be queued is not sent.
  zsock_set_sndtimeo(pair->bound, 0);
  zsock_set_sndtimeo(pair->connected, 0);
  aZeroMQ_UniqueEndpoint(pair->endpoint, sizeof pair->endpoint, "pair");
  if (zsock_bind(pair->bound, "%s", pair->endpoint) != 0) return aErrConnection;
  if (zsock_connect(pair->connected, "%s", pair->endpoint) != 0) return aErrConnection;
  return aErrNone;
}

void aZeroMQPair_Destroy(aZeroMQPair* pair) {
  zsock_destroy(&pair->bound);
  zsock_destroy(&pair->connected);
}

bool aZeroMQ_SendFrame(zsock_t* socket, const void* data, size_t length, int attempts, int more) {
  const int flags = ZMQ_DONTWAIT | (more != 0 ? ZMQ_SNDMORE : 0);
  for (int attempt = 0; attempt < attempts; ++attempt) {
    // There is no pause before the first attempt, then 1 ms between retries; attempts of zero or
    // less sends nothing and returns false.
    if (attempt > 0) aTime_MSSleep(1);
    if (zmq_send(zsock_resolve(socket), data, length, flags) >= 0) return true;
  }
  return false;
}

namespace {

// The socket's ZMQ_EVENTS into *events; false when ZeroMQ refused the question.
bool _askEvents(zsock_t* socket, int* events) {
  size_t size = sizeof *events;
  return zmq_getsockopt(zsock_resolve(socket), ZMQ_EVENTS, events, &size) == 0;
}

}  // namespace

bool aZeroMQ_InputWaiting(zsock_t* socket) {
  int events = 0;
  return _askEvents(socket, &events) && (events & ZMQ_POLLIN) != 0;
}

ZeroMQWatch::ZeroMQWatch(zsock_t* socket) : socket_(socket) {
  if (socket_ != nullptr) descriptor_ = zsock_fd(socket_);
}

bool ZeroMQWatch::waiting(bool news) {
  // The cached answer stands unless the caller brings news or an ask is pending; a real query
  // clears the pending ask.
  if (socket_ == nullptr || !(news || ask_)) return waiting_;
  int events = 0;
  const bool asked = _askEvents(socket_, &events);
  // When the question fails, input counts as waiting only if the error is ETERM.
  waiting_ = asked ? (events & ZMQ_POLLIN) != 0 : zmq_errno() == ETERM;
  ask_ = false;
  return waiting_;
}
