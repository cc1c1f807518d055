// Byte strings that clients send to a shared module as runs of packets. The
// link server holds each client's run until its last packet arrived and then
// hands the whole run on, so that another client's request never lands in the
// middle of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "common/aPacket.h"

class ServerBytePools {
 public:
  enum class Outcome {
    NotTaken,  // not part of a pooled run: the caller handles the packet
    Pooled,  // held; more of the run is to come
    Complete,  // the run is complete and handed out, its last packet included
    Dropped,  // part of a run too long for a pool: held back, and the whole run with it
  };

  // Offers one packet a client sent. Every UEI packet ages every pool by one;
  // a pool that reached its end of life is removed (its client went quiet).
  // A packet out of sequence ends its client's run unsent and is then taken
  // like any other.
  Outcome take(const std::string& identity, const aPacket& packet, std::vector<aPacket>* run);
  size_t size() const { return pools_.size(); }
  // Runs that never reached the module; read by any thread.
  uint64_t droppedRuns() const { return droppedRuns_; }

  static constexpr int kTimeToLive = 2000;  // UEI packets a pool outlives
  static constexpr size_t kMaxRunPackets = 256;  // far beyond the largest byte string a module takes

 private:
  struct Pool {
    std::string identity;
    std::vector<aPacket> packets;
    uint8_t lastSequence = 0;
    int timeToLive = kTimeToLive;
    // The run outgrew the pool: its packets are gone and the rest of it is
    // swallowed, since a tail sent on its own would be taken for a whole string.
    bool overflowed = false;
  };
  void age();
  std::list<Pool> pools_;
  std::atomic<uint64_t> droppedRuns_{0};
};
