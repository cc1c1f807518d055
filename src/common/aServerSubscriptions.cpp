/*
 * Maps each client identity to its set of stream keys, with at most 64 clients and 32 keys per
 * client. remove and leave report which keys nobody holds any more by scanning the other clients
 * through heldByAnother, which is linear in the number of clients.
 */
#include "common/aServerSubscriptions.h"

bool ServerSubscriptions::add(const std::string& identity, uint32_t key) {
  const auto client = keys_.find(identity);
  if (client == keys_.end()) {
    // A new client is admitted only below kMaxClients; an existing client is never refused for
    // this reason.
    if (keys_.size() >= kMaxClients) return false;
    keys_[identity].insert(key);
    return true;
  }
  // Re-adding a key the client already holds succeeds even at 32 keys, since the insert changes
  // nothing.
  if (client->second.size() >= kMaxKeysPerClient && !client->second.contains(key)) return false;
  client->second.insert(key);
  return true;
}

bool ServerSubscriptions::remove(const std::string& identity, uint32_t key) {
  const auto client = keys_.find(identity);
  if (client != keys_.end()) {
    client->second.erase(key);
    if (client->second.empty()) keys_.erase(client);
  }
  // Also true when this client never held the key, as long as no other client does.
  return !heldByAnother(identity, key);
}

std::vector<uint32_t> ServerSubscriptions::leave(const std::string& identity) {
  const auto client = keys_.find(identity);
  if (client == keys_.end()) return {};
  // Moved out before the erase, so the loop below does not read the erased entry.
  const std::set<uint32_t> held = std::move(client->second);
  keys_.erase(client);
  std::vector<uint32_t> orphaned;
  for (uint32_t key : held) {
    if (!heldByAnother(identity, key)) orphaned.push_back(key);
  }
  return orphaned;
}

std::vector<std::string> ServerSubscriptions::clients() const {
  std::vector<std::string> identities;
  for (const auto& [identity, keys] : keys_) identities.push_back(identity);
  return identities;
}

bool ServerSubscriptions::wants(const std::string& identity, uint32_t stream) const {
  const auto client = keys_.find(identity);
  if (client == keys_.end()) return false;
  for (uint32_t key : client->second) {
    if (covers(key, stream)) return true;
  }
  return false;
}

bool ServerSubscriptions::covers(uint32_t key, uint32_t stream) {
  if (key == 0) return true;
  // Each byte of the key is compared with the same byte of the stream. For example, key 0x01FF0203
  // covers stream 0x01050203 but not 0x01050204.
  for (unsigned shift : {0u, 8u, 16u, 24u}) {
    const uint32_t element = key >> shift & 0xFF;
    if (element != 0xFF && element != (stream >> shift & 0xFF)) return false;
  }
  return true;
}

bool ServerSubscriptions::heldByAnother(const std::string& identity, uint32_t key) const {
  for (const auto& [other, keys] : keys_) {
    if (other != identity && keys.contains(key)) return true;
  }
  return false;
}
