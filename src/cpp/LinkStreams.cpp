// Stream subscriptions of a Link: the stream table, the filter that takes the
// module's samples off the engine link, and the queueing of callback calls to
// the stream worker.
#include "common/aUEI.h"
#include "cpp/Link.h"
#include "cpp/LinkState.h"

namespace Quorvant::Wrenfield {

namespace {

// Stream control UEIs: a set of option 1 enables, of option 2 disables the
// stream of the 32-bit key it carries; a get of option 1 asks whether the
// module streams to this link.
constexpr uint8_t kStreamEnable = 1;
constexpr uint8_t kStreamDisable = 2;
constexpr uint8_t kStreamingQuery = 1;

constexpr uint8_t kWildcard = STREAM_WILDCARD;

bool elementMatches(uint8_t element, uint8_t wanted) {
  return wanted == kWildcard || element == wanted;
}

bool hasWildcard(uint64_t key) {
  for (uint8_t element = STREAM_KEY_MODULE; element <= STREAM_KEY_SUBINDEX; ++element) {
    if (Link::getStreamKeyElement(key, element) == kWildcard) return true;
  }
  return false;
}

void queueAsyncCallback(StreamWorker& worker, const StreamEntry& entry, const aPacket& packet) {
  if (entry.callback == nullptr) return;
  // A full queue drops the call: the input thread never waits for a callback.
  worker.queue(asyncPacket{entry.callback, entry.user, packet});
}

}  // namespace

aErr Link::Impl::installStreamFilter(bool install) {
  if (linkId == 0) return aErrConnection;
  if (install) {
    if (streamFilterInstalled) return aErrNone;
    if (!streamWorker) streamWorker = std::make_unique<StreamWorker>();
    // Other Links may share the engine link, each with a filter of its own.
    const aErr installed = aLink_AddUserPacketFilter(linkId, linkStreamFilter, this);
    streamFilterInstalled = installed == aErrNone;
    return installed;
  }
  // Once the filter is off it runs no more, so the worker and the table can go.
  const aErr removed = streamFilterInstalled ? aLink_RemoveUserPacketFilter(linkId, linkStreamFilter, this) : aErrNone;
  streamFilterInstalled = false;
  {
    std::lock_guard<std::mutex> guard(streamLock);
    streams.clear();
  }
  streamWorker.reset();
  return removed;
}

bool Link::linkStreamFilter(const aPacket* packet, void* linkState) {
  const uint8_t type = getStreamPacketType(packet);
  if (type == STREAM_PACKET_UNKNOWN) return false;
  auto* impl = static_cast<Impl*>(linkState);
  const bool sample = isStreamSample(packet);
  uint32_t value = 0;
  uint8_t subindex = 0;
  if (sample) getStreamSample(packet, nullptr, &value, &subindex);
  const uint8_t elements[] = {packet->data[0], static_cast<uint8_t>(packet->data[1] & UEI_OPTION_MASK),
                              static_cast<uint8_t>(packet->data[2] & UEI_INDEX_MASK), subindex};
  const uint64_t key = createStreamKey(packet->address, elements[0], elements[1], elements[2], subindex);

  std::lock_guard<std::mutex> guard(impl->streamLock);
  StreamWorker& worker = *impl->streamWorker;
  const auto exact = impl->streams.find(key);
  if (exact != impl->streams.end()) {
    queueAsyncCallback(worker, exact->second, *packet);
    if (sample) {
      exact->second.value = value;
      exact->second.fresh = 1;
    }
  }
  // Every subscription whose wildcards cover this key: command, option, index
  // and subindex each either as they are or 0xFF, the module always as it is.
  bool covered = false;
  for (unsigned form = 1; form < 16; ++form) {
    uint8_t masked[4];
    for (unsigned i = 0; i < 4; ++i) masked[i] = (form >> i & 1) != 0 ? kWildcard : elements[i];
    const auto subscription =
        impl->streams.find(createStreamKey(packet->address, masked[0], masked[1], masked[2], masked[3]));
    if (subscription == impl->streams.end()) continue;
    queueAsyncCallback(worker, subscription->second, *packet);
    covered = true;
  }
  // The first sample of an option a wildcard covers makes its value readable,
  // while the table has room: the module chooses how many keys it sends.
  if (exact == impl->streams.end() && covered && sample && impl->streams.size() < kMostStreamEntries)
    impl->streams.emplace(key, StreamEntry{key, 1, nullptr, nullptr, value});
  // What this Link did not subscribe may be another's on the same engine link.
  return covered || exact != impl->streams.end();
}

std::vector<uint64_t> Link::filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                                   uint8_t subindex, bool lock) {
  std::unique_lock<std::mutex> guard(m_impl->streamLock, std::defer_lock);
  if (lock) guard.lock();
  const uint8_t wanted[] = {module, command, option, index, subindex};
  std::vector<uint64_t> keys;
  for (const auto& [key, entry] : m_impl->streams) {
    bool matches = true;
    for (uint8_t element = STREAM_KEY_MODULE; element <= STREAM_KEY_SUBINDEX && matches; ++element)
      matches = elementMatches(getStreamKeyElement(key, element), wanted[element]);
    if (matches) keys.push_back(key);
  }
  return keys;
}

aErr Link::registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable,
                                  streamCallback callback, void* user) {
  if ((module & 1) != 0 || module == kWildcard) return aErrParam;
  if (!m_impl->connected()) return aErrConnection;
  const auto removeKeys = [&] {
    std::lock_guard<std::mutex> guard(m_impl->streamLock);
    for (uint64_t key : filterActiveStreamKeys(module, command, option, index, kWildcard, false))
      m_impl->streams.erase(key);
    return m_impl->streams.empty();
  };
  const uint64_t key = createStreamKey(module, command, option, index, kWildcard);
  bool empty = false;
  if (enable) {
    std::lock_guard<std::mutex> guard(m_impl->streamLock);
    StreamEntry& entry = m_impl->streams[key];
    entry.key = key;
    entry.callback = callback;
    entry.user = user;
  } else {
    empty = removeKeys();
  }
  aErr result = m_impl->installStreamFilter(!empty);

  if (result == aErrNone) {
    uei request{};
    request.module = module;
    request.command = cmdSTREAMCONTROL;
    request.option = static_cast<uint8_t>((enable ? kStreamEnable : kStreamDisable) | UEI_SET);
    request.index = UEI_HOST;
    request.kind = UEI_INT;
    request.value.intVal = static_cast<uint32_t>(key);
    uei reply{};
    result = exchangeUEI(request, &reply);
    if (result == aErrNone && (reply.index & UEI_ERROR) != 0) result = reply.value.byteVal;
  }
  // A subscription the module refused leaves nothing behind.
  if (result != aErrNone && removeKeys() && m_impl->streamFilterInstalled) m_impl->installStreamFilter(false);
  return result;
}

void Link::endStreams() {
  if (!m_impl->streamFilterInstalled) return;
  std::vector<uint64_t> subscriptions;
  {
    std::lock_guard<std::mutex> guard(m_impl->streamLock);
    for (const auto& [key, entry] : m_impl->streams) {
      if (getStreamKeyElement(key, STREAM_KEY_SUBINDEX) == kWildcard) subscriptions.push_back(key);
    }
  }
  // Without the disable a module would go on streaming to a link nobody
  // reads; its answers are not awaited, the link may be gone already.
  for (uint64_t key : subscriptions) {
    uei request{};
    request.module = getStreamKeyElement(key, STREAM_KEY_MODULE);
    request.command = cmdSTREAMCONTROL;
    request.option = kStreamDisable | UEI_SET;
    request.index = UEI_HOST;
    request.kind = UEI_INT;
    request.value.intVal = static_cast<uint32_t>(key);
    sendUEI(request);
  }
  // The engine link may outlive this Link (a router's link has other users):
  // its input thread must not call into this Link's stream table any more.
  m_impl->installStreamFilter(false);
}

aErr Link::enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable) {
  return registerStreamCallback(module, command, option, index, enable, nullptr, nullptr);
}

aErr Link::isLinkStreaming(uint8_t module, uint8_t* streaming) {
  if (streaming == nullptr) return aErrParam;
  uei request{};
  request.module = module;
  request.command = cmdSTREAMCONTROL;
  request.option = kStreamingQuery | UEI_GET;
  request.index = UEI_HOST;
  request.kind = UEI_VOID;
  uei reply{};
  const aErr result = exchangeUEI(request, &reply);
  if (result != aErrNone) return result;
  if ((reply.index & UEI_ERROR) != 0) return reply.value.byteVal;
  if (reply.kind != UEI_BYTE) return aErrSize;
  *streaming = reply.value.byteVal;
  return aErrNone;
}

aErr Link::getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                          uint32_t* value) {
  if (value == nullptr) return aErrParam;
  if (!m_impl->connected()) return aErrConnection;
  std::lock_guard<std::mutex> guard(m_impl->streamLock);
  const auto entry = m_impl->streams.find(createStreamKey(module, command, option, index, subindex));
  if (entry == m_impl->streams.end()) return aErrNotFound;
  *value = entry->second.value;
  if (entry->second.fresh == 0) return aErrStreamStale;
  entry->second.fresh = 0;
  return aErrNone;
}

aErr Link::getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                           StreamStatusEntry* entries, size_t capacity, size_t* count) {
  if (entries == nullptr || count == nullptr || capacity == 0) return aErrParam;
  *count = 0;
  if (!m_impl->connected()) return aErrConnection;
  std::lock_guard<std::mutex> guard(m_impl->streamLock);
  for (uint64_t key : filterActiveStreamKeys(module, command, option, index, subindex, false)) {
    if (hasWildcard(key)) continue;  // a subscription, not a value
    if (*count == capacity) return aErrSize;
    entries[(*count)++] = StreamStatusEntry{key, m_impl->streams.at(key).value};
  }
  return aErrNone;
}

}  // namespace Quorvant::Wrenfield
