// The link table: every link by ID, with the key it was opened under, its
// holders and what the sharing extension attached to it.
#include <list>
#include <mutex>

#include "common/aLinkCore.h"

using namespace aLinkCore;

namespace {

// The link table, newest entry first.
struct LinkTable {
  std::mutex lock;  // "aLink_Managed"
  std::list<LinkEntry> entries;
  aLinkRef nextId = 1;
};

LinkTable& _links() {
  static LinkTable table;
  return table;
}

// The entry of `id`, or null; runs with the table's lock held.
LinkEntry* _find(LinkTable& table, aLinkRef id) {
  for (auto& entry : table.entries) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

}  // namespace

namespace aLinkCore {

aLinkRef sCreate(uint32_t identifier, uint32_t port, aLinkKind kind) {
  try {
    auto link = std::make_shared<aLinkHandle>();
    LinkTable& table = _links();
    std::lock_guard<std::mutex> guard(table.lock);
    const aLinkRef id = table.nextId++;
    link->id = id;
    table.entries.push_front(LinkEntry{id, identifier, port, kind, 0, std::move(link), false, nullptr, 0, std::nullopt});
    return id;
  } catch (...) {
    return 0;
  }
}

// Caller-supplied streams are never shared, so they have no key. The lookup
// and the count are one step under the table's lock: a holder found first and
// counted after could be handed a link whose last holder let go meanwhile.
aLinkRef sHoldEntryByKey(aLinkKind kind, uint32_t identifier, uint32_t port) {
  LinkTable& table = _links();
  std::lock_guard<std::mutex> guard(table.lock);
  for (auto& entry : table.entries) {
    if (entry.kind == kind && entry.identifier == identifier && entry.port == port && entry.useCount > 0) {
      ++entry.useCount;
      return entry.id;
    }
  }
  return 0;
}

int sChangeUseCount(aLinkRef id, int delta) {
  LinkTable& table = _links();
  std::lock_guard<std::mutex> guard(table.lock);
  LinkEntry* entry = _find(table, id);
  if (entry == nullptr || (entry->released && delta > 0)) return -1;
  entry->useCount = static_cast<int16_t>(entry->useCount + delta);
  if (entry->useCount <= 0 && delta < 0) entry->released = true;
  return entry->useCount;
}

bool sLookupEntryByID(aLinkRef id, LinkEntry* out) {
  LinkTable& table = _links();
  std::lock_guard<std::mutex> guard(table.lock);
  const LinkEntry* entry = _find(table, id);
  if (entry == nullptr) return false;
  *out = *entry;
  return true;
}

bool sWithEntry(aLinkRef id, const std::function<void(LinkEntry&)>& change) {
  LinkTable& table = _links();
  std::lock_guard<std::mutex> guard(table.lock);
  LinkEntry* entry = _find(table, id);
  if (entry == nullptr) return false;
  change(*entry);
  return true;
}

// A USB module that a link server shares is reached through the server only.
bool sIsShared(uint32_t serialNumber) {
  LinkTable& table = _links();
  std::lock_guard<std::mutex> guard(table.lock);
  for (const auto& entry : table.entries) {
    if (entry.kind == aLINK_KIND_USB && entry.identifier == serialNumber && entry.server != nullptr) return true;
  }
  return false;
}

LinkPtr sExtractEntry(aLinkRef id) {
  LinkTable& table = _links();
  std::lock_guard<std::mutex> guard(table.lock);
  for (auto at = table.entries.begin(); at != table.entries.end(); ++at) {
    if (at->id == id) {
      LinkPtr link = std::move(at->link);
      table.entries.erase(at);
      return link;
    }
  }
  return nullptr;
}

// Every call on a link starts here: the link alone, without a copy of its entry.
LinkPtr sGetLink(aLinkRef id) {
  LinkTable& table = _links();
  std::lock_guard<std::mutex> guard(table.lock);
  const LinkEntry* entry = _find(table, id);
  return entry != nullptr ? entry->link : nullptr;
}

LinkPtr _initialised(aLinkRef id) {
  LinkPtr link = sGetLink(id);
  return link != nullptr && link->tag == kLinkTag ? link : nullptr;
}

}  // namespace aLinkCore

aErr _aLink_AttachServer(aLinkRef id, aServer* server) {
  return sWithEntry(id, [&](LinkEntry& entry) { entry.server = server; }) ? aErrNone : aErrParam;
}

aErr _aLink_SetParent(aLinkRef id, aLinkRef parent) {
  return sWithEntry(id, [&](LinkEntry& entry) { entry.parentLinkID = parent; }) ? aErrNone : aErrParam;
}

aLinkRef _aLink_HoldSharedUSB(uint32_t serialNumber, aServer** server) {
  LinkTable& table = _links();
  std::lock_guard<std::mutex> guard(table.lock);
  for (auto& entry : table.entries) {
    if (entry.kind == aLINK_KIND_USB && entry.identifier == serialNumber && entry.server != nullptr &&
        entry.useCount > 0) {
      ++entry.useCount;
      *server = entry.server;
      return entry.id;
    }
  }
  return 0;
}

aErr _aLink_GetIdentifier(aLinkRef id, uint32_t* identifier) {
  if (identifier == nullptr) return aErrParam;
  return sWithEntry(id, [&](LinkEntry& entry) { *identifier = entry.identifier; }) ? aErrNone : aErrParam;
}
