// The link's input loop: a module's bytes, as its stream delivers them, cut
// into packets by the link's input thread (answering heartbeats, falling out
// of step and back) and taken by a caller.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "common/aLink.h"

namespace {

// The module's side of the stream: hands out the input, swallows writes.
struct Feed {
  const uint8_t* data;
  size_t size;
  std::atomic<size_t> next{0};
  std::atomic<bool> flowing{false};  // bytes arrive once the link has started
};

aErr _get(uint8_t* byte, void* reference) {
  auto* feed = static_cast<Feed*>(reference);
  const size_t at = feed->next.load();
  if (!feed->flowing.load() || at >= feed->size) return aErrNotReady;
  *byte = feed->data[at];
  feed->next.store(at + 1);
  return aErrNone;
}

aErr _put(uint8_t, void*) { return aErrNone; }
aErr _write(const uint8_t*, size_t, void*) { return aErrNone; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Feed feed{data, size};
  aStreamRef stream = aStream_Create(_get, _put, _write, nullptr, &feed);
  aLinkRef link = aLink_Create(stream);
  if (link == 0) return 0;
  feed.flowing = true;
  // Until the input thread has taken every byte (bounded: it reads one at a time).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (feed.next.load() < size && std::chrono::steady_clock::now() < deadline) {
    while (aPacket* packet = aLink_GetPacket(link)) aPacket_Destroy(&packet);
    std::this_thread::yield();
  }
  aLink_GetStatus(link);
  aLink_Destroy(&link);  // joins the threads: every byte taken is handled by now
  return 0;
}
