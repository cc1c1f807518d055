#include "RequestDeadlines.h"

#include <sys/socket.h>

void RequestDeadlines::Await(Connection& connection, Clock::time_point since) {
  const std::lock_guard<std::mutex> lock(mutex);
  awaited[&connection] = since + limit;
}

void RequestDeadlines::Stop(Connection& connection) {
  const std::lock_guard<std::mutex> lock(mutex);
  awaited.erase(&connection);
}

size_t RequestDeadlines::Expire(Clock::time_point now) {
  size_t count = 0;
  const std::lock_guard<std::mutex> lock(mutex);
  for (auto entry = awaited.begin(); entry != awaited.end();) {
    if (entry->second > now) {
      ++entry;
      continue;
    }
    // Under the lock the connection cannot be stopped, so its socket is
    // still its own: the server closes a socket only after Stop.
    entry->first->late.store(true);
    shutdown(entry->first->fd, SHUT_RDWR);
    entry = awaited.erase(entry);
    ++count;
  }
  return count;
}
