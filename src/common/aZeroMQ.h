// What the link server and the client stream share of ZeroMQ: the one-time
// set-up of CZMQ, the loopback socket pairs that let one thread hand frames to
// another thread's socket, the hand-back of an interrupt that CZMQ caught,
// whether a socket holds input, and sleeping on a socket in a plain poll().
#pragma once

#include <czmq.h>

#include <cstddef>
#include <cstdint>

#include "common/aError.h"

// Initialises CZMQ once without its SIGINT/SIGTERM handler, so that an
// interrupt keeps meaning what the process made it mean.
void aZeroMQ_Init();

// When CZMQ's own handler caught an interrupt (an application installed it),
// gives the signal back: the handler is removed, SIGINT is raised again for the
// process's previous disposition, and CZMQ's flag is cleared. Returns true
// when it did so.
bool aZeroMQ_ForwardInterrupt(uint32_t debugArea);

// A fresh in-process endpoint name ("inproc://wrenfield-KIND-N"), never used before in this process.
void aZeroMQ_UniqueEndpoint(char* buffer, size_t size, const char* kind);

// Two DEALER sockets joined inside the process: `bound` is bound to an
// endpoint of its own and `connected` is connected to it. Each end belongs to
// one thread. The pairs never use TCP: a port on 127.0.0.1 would let any local
// program join a pair and take or inject frames.
struct aZeroMQPair {
  zsock_t* bound = nullptr;
  zsock_t* connected = nullptr;
  char endpoint[64] = {};
};

// aErrMemory when a socket cannot be made, aErrConnection when binding or connecting fails.
aErr aZeroMQPair_Create(aZeroMQPair* pair);
void aZeroMQPair_Destroy(aZeroMQPair* pair);

// Sends one frame without blocking, trying `attempts` times 1 ms apart; false
// when every try failed.
bool aZeroMQ_SendFrame(zsock_t* socket, const void* data, size_t length, int attempts, int more = 0);

// Whether the socket holds a message to read. Asking takes in ZeroMQ's
// pending notifications, after which the socket's notification descriptor
// may stay quiet: whoever sleeps on it must then be woken another way.
bool aZeroMQ_InputWaiting(zsock_t* socket);

// A socket slept on by its notification descriptor in a plain poll(): unlike
// zmq_poll, which asks every socket for its events on every pass (a system
// call each), it asks only when there may be news. The descriptor tells of
// news, not of messages, and using the socket may take news in: whether a
// message waits is asked after news, and after the owner used the socket.
// Only the socket's owner thread uses it.
class ZeroMQWatch {
 public:
  // A null socket is never ready (its descriptor is -1, which poll() skips).
  explicit ZeroMQWatch(zsock_t* socket);
  int descriptor() const { return descriptor_; }
  // Whether a message waits; `news`: the descriptor was readable. A socket
  // whose context ends counts as holding one, so that its owner learns of the end.
  bool waiting(bool news);
  void used() { ask_ = true; }

 private:
  zsock_t* socket_;
  int descriptor_ = -1;
  bool ask_ = true;
  bool waiting_ = false;
};
