// The deadline for receiving a request. A connection that the server waits on
// must deliver a whole request within the limit, counted from when it opened or
// its previous answer went out; one that trickles its bytes (a slow-loris
// client) is shut down when the limit passes, however lively it looks. Safe
// for the server's threads and the thread that calls Expire.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

class RequestDeadlines {
 public:
  using Clock = std::chrono::steady_clock;

  // What the deadlines need of a connection; it stays the caller's.
  struct Connection {
    int fd = -1;
    std::atomic<bool> late{false};  // set when its deadline passed
  };

  explicit RequestDeadlines(Clock::duration allowed) : limit(allowed) {}

  // The server waits for a request on `connection` from `since` on.
  void Await(Connection& connection, Clock::time_point since);
  // No deadline for the connection (its request arrived, or it is going
  // away): it is not touched again until the next Await.
  void Stop(Connection& connection);
  // Marks every connection whose deadline has passed as late and shuts its
  // socket down, so the server sees it end and closes it. The count.
  size_t Expire(Clock::time_point now);

 private:
  const Clock::duration limit;
  std::mutex mutex;
  std::map<Connection*, Clock::time_point> awaited;  // connection -> its deadline
};
