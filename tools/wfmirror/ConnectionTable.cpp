#include "ConnectionTable.h"

#include <sys/socket.h>

// Under the lock a connection cannot be removed, so its socket is still its
// own when it is shut down: the server closes a socket only after Remove.

void ConnectionTable::Add(Connection& connection, Clock::time_point now) {
  const std::lock_guard<std::mutex> lock(mutex);
  open[&connection] = now + limit;
}

void ConnectionTable::Remove(Connection& connection) {
  const std::lock_guard<std::mutex> lock(mutex);
  open.erase(&connection);
  if (open.empty()) emptied.notify_all();
}

void ConnectionTable::Await(Connection& connection, Clock::time_point since) {
  const std::lock_guard<std::mutex> lock(mutex);
  open[&connection] = since + limit;
}

void ConnectionTable::Received(Connection& connection) {
  const std::lock_guard<std::mutex> lock(mutex);
  const auto found = open.find(&connection);
  if (found != open.end()) found->second.reset();
}

size_t ConnectionTable::Expire(Clock::time_point now) {
  size_t count = 0;
  const std::lock_guard<std::mutex> lock(mutex);
  for (auto& [connection, deadline] : open) {
    if (!deadline || *deadline > now) continue;
    connection->late.store(true);
    shutdown(connection->fd, SHUT_RDWR);
    deadline.reset();
    ++count;
  }
  return count;
}

bool ConnectionTable::EndAll(Clock::duration within) {
  std::unique_lock<std::mutex> lock(mutex);
  for (auto& [connection, deadline] : open) shutdown(connection->fd, SHUT_RDWR);
  return emptied.wait_for(lock, within, [this] { return open.empty(); });
}
