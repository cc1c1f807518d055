// Which client of a shared module holds which of the module's stream keys, so
// that each client gets the samples of its own keys, one client's unsubscribe
// ends only its own stream, and the module is told to stop a key only once
// nobody holds it. Owned by the broker's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

class ServerSubscriptions {
 public:
  static constexpr size_t kMaxClients = 64;
  static constexpr size_t kMaxKeysPerClient = 32;

  // False when the table is full (too many clients, or keys of this client):
  // the subscription is refused.
  bool add(const std::string& identity, uint32_t key);
  // Drops the client's hold on `key` (a client without keys leaves the table);
  // true when no client holds it any more, so the module may stop it.
  bool remove(const std::string& identity, uint32_t key);
  // Drops the client and returns the keys nobody else holds.
  std::vector<uint32_t> leave(const std::string& identity);
  std::vector<std::string> clients() const;
  // Whether the client holds a key that covers a sample of `stream` (module,
  // command, option, index, as a key lays them out).
  bool wants(const std::string& identity, uint32_t stream) const;
  // An element 0xFF of a key stands for any; the all-zero key, which names no
  // stream, holds every stream of the module.
  static bool covers(uint32_t key, uint32_t stream);
  size_t size() const { return keys_.size(); }

 private:
  bool heldByAnother(const std::string& identity, uint32_t key) const;
  std::map<std::string, std::set<uint32_t>> keys_;
};
