// The link server's frontend in use: the ROUTER socket its clients talk to and
// the request at the module, shared by two threads under one lock. The broker
// takes requests in, puts them on the USB link and sends what it answers
// itself (stream batches, stream disables); the USB link's input thread sends
// the module's answer to the client that asked the moment it arrives, so an
// answer never waits for the broker. The broker sleeps on the socket's
// notification descriptor and on a wake-up descriptor of its own, without the
// lock: a send that took in the news of a client message, and the end of the
// request at the module while other requests wait for it, wake it.
#pragma once

#include <czmq.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "common/aServerExchange.h"

class ServerFront {
 public:
  ServerFront() = default;
  ServerFront(const ServerFront&) = delete;
  ServerFront& operator=(const ServerFront&) = delete;
  ~ServerFront();

  // Takes the bound frontend into use; false when its descriptors cannot be had.
  bool open(zsock_t* socket);
  // What the broker sleeps on.
  int notifications() const { return notifications_; }
  int wakeups() const { return wake_; }
  void clearWakeups();

  // One frame to a client; false when it cannot be sent (*error: ZeroMQ's reason).
  bool send(const std::string& identity, const void* data, size_t size, int* error = nullptr);
  // The next client message, or null when none is waiting; never blocks.
  zmsg_t* receive();
  bool messageWaiting();

  // The broker's side of the request at the module: from `now` on, the
  // module's answer to `request` goes to `identity` (the empty identity: to nobody).
  void await(const std::string& identity, const aPacket& request, uint64_t now);
  bool busy();
  // busy(), and while the module is busy whether its end wakes the broker:
  // only when `backlog` (requests wait for the module), as a wake-up for
  // nothing to send costs the next request a thread switch.
  bool busy(bool backlog);
  // Milliseconds until the request's wait is over (0 when idle or over).
  uint64_t remaining(uint64_t now);
  // Gives the request at the module up when its wait is over, and returns it.
  std::optional<aPacket> giveUpWhenDue(uint64_t now);
  void forget();

  // The input thread's side: a packet the module sent at `now` goes to the
  // client whose request it answers. Late: it answers no waiting request.
  ServerExchange::Outcome answer(const aPacket& packet, uint64_t now);

 private:
  // Under lock_: a send may have taken in the news of a client message, which the broker sleeps on.
  void wakeBrokerIfWaiting();
  void wakeBroker();
  bool sendLocked(const std::string& identity, const void* data, size_t size, int* error);

  std::mutex lock_;
  zsock_t* socket_ = nullptr;  // every call on it holds lock_
  ServerExchange atModule_;  // under lock_
  bool wakeWhenFree_ = false;  // under lock_
  int notifications_ = -1;
  int wake_ = -1;  // an eventfd
};
