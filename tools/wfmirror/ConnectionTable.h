// The server's open connections, for what the HTTP library does not do: the
// deadline for receiving a request, and ending every connection at shutdown.
//
// A connection that the server waits on must deliver a whole request within
// the limit, counted from when it opened or its previous answer went out; one
// that trickles its bytes (a slow-loris client) is shut down when the limit
// passes, however lively it looks. Shutting a socket down makes the library
// see the connection end and close it by its usual path. Safe for the
// server's threads and the thread that calls Expire and EndAll.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

class ConnectionTable {
 public:
  using Clock = std::chrono::steady_clock;

  // What the table needs of a connection; it stays the caller's.
  struct Connection {
    int fd = -1;
    std::atomic<bool> late{false};  // set when its deadline passed
  };

  explicit ConnectionTable(Clock::duration requestLimit) : limit(requestLimit) {}

  // A new connection, waiting for its first request from `now` on.
  void Add(Connection& connection, Clock::time_point now);
  // The connection is going away: never touched again after this returns.
  void Remove(Connection& connection);
  // The server waits for a request on `connection` from `since` on.
  void Await(Connection& connection, Clock::time_point since);
  // Its request has arrived: no deadline until the next Await.
  void Received(Connection& connection);
  // Marks every connection whose deadline has passed as late and shuts its
  // socket down. The count.
  size_t Expire(Clock::time_point now);
  // Shuts every connection's socket down and waits until all are removed,
  // for at most `within`. True when none is left.
  bool EndAll(Clock::duration within);

 private:
  const Clock::duration limit;
  std::mutex mutex;
  std::condition_variable emptied;
  std::map<Connection*, std::optional<Clock::time_point>> open;  // connection -> its deadline, if awaited
};
