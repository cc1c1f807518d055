// The one request of a shared module's clients that is at the module: who
// asked, what the module's answer must look like, and until when the server
// waits for it. The broker keeps it and offers it every packet the module
// sends; nothing blocks on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/aPacket.h"
#include "common/aReplyWaits.h"

class ServerExchange {
 public:
  // As long as the longest reply wait of the object layer's callers, so that
  // the server never gives up on a reply its caller still waits for.
  static constexpr uint64_t kReplyWaitMs = aREPLYWAIT_LONGEST_MS;

  enum class Outcome {
    Answer,  // part of the answer; more of it is to come (a byte string's reply)
    LastAnswer,  // the answer, complete: the module is free
    Late,  // answers no waiting request (an answer to one given up on): belongs to nobody
  };

  // From `now` on, the module's answer to `request` goes to `identity`.
  void await(const std::string& identity, const aPacket& request, uint64_t now);
  // A packet the module sent at `now`.
  Outcome take(const aPacket& packet, uint64_t now);
  // Gives the request up (its wait is over, or the server was told to forget it).
  void forget() { waiting_.reset(); }

  bool busy() const { return waiting_.has_value(); }
  // Only while busy: the client that asked, and the request.
  const std::string& asker() const { return waiting_->identity; }
  const aPacket& request() const { return waiting_->request; }
  // Milliseconds until the wait is over (0 when idle or over: time to give up).
  uint64_t remaining(uint64_t now) const;

 private:
  struct Waiting {
    std::string identity;
    aPacket request;
    uint64_t deadline;  // renewed by every part of the answer
  };
  std::optional<Waiting> waiting_;
};
