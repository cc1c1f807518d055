// The private state of a Link, shared by its connection and messaging halves.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/aLink.h"
#include "common/aLogger.h"
#include "common/aReplyWaits.h"
#include "cpp/Link.h"
#include "cpp/StreamWorker.h"

namespace Quorvant::Wrenfield {

// One key of the stream table: a subscription (with its callback) or the
// latest streamed value of one entity option.
struct StreamEntry {
  uint64_t key = 0;
  uint8_t fresh = 0;  // 1: the value has not been read since it arrived
  streamCallback callback = nullptr;
  void* user = nullptr;
  uint32_t value = 0;
};

using PacketPtr = std::unique_ptr<aPacket, aPacketDeleter>;

// The overall deadline of a call made of many exchanges (store slots, factory
// data): each exchange has its own wait, but a module that answers every
// request just in time with a byte or two would otherwise keep a call of 64 KiB
// going for hours (aReplyWaits.h).
class CallDeadline {
 public:
  CallDeadline(size_t bytes, size_t chunk);
  // The wait for the next reply: `timeoutMs`, less when the call's time runs
  // short, 0 once it is up.
  unsigned long wait(unsigned long timeoutMs) const;

 private:
  std::chrono::steady_clock::time_point m_end;
};

struct Link::Impl {
  aLinkRef linkId = 0;
  aLoggerRef packetLogger = nullptr;
  aShareConfig config;
  std::mutex streamLock;
  std::map<uint64_t, StreamEntry> streams;  // guarded by streamLock
  // Runs the stream callbacks while the stream filter is installed; set and
  // cleared only with the filter off, so the filter always finds it.
  std::unique_ptr<StreamWorker> streamWorker;
  bool streamFilterInstalled = false;
  std::string name;
  std::optional<linkSpec> spec;

  // Installs the stream filter (and starts the worker) while anything is
  // subscribed, removes both when nothing is.
  aErr installStreamFilter(bool install);

  bool connected() const { return linkId != 0 && aLink_GetStatus(linkId) == LINK_RUNNING; }
  // Whether a message to `module` may go out: the link runs and the address is
  // a module address (even and not 0).
  aErr checkModule(uint8_t module) const {
    if (!connected()) return aErrConnection;
    return checkAddress(module);
  }
  static aErr checkAddress(uint8_t module) { return module == 0 || (module & 1) != 0 ? aErrPacket : aErrNone; }
};

}  // namespace Quorvant::Wrenfield
