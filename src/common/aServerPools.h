// Byte strings that clients send to a shared module as runs of packets. The
// link server holds each client's run until its last packet arrived and then
// hands the whole run on, so that another client's request never lands in the
// middle of it.
#pragma once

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
  };

  // Offers one packet a client sent. Every UEI packet ages every pool by one;
  // a pool that reached its end of life is removed (its client went quiet).
  // A packet out of sequence ends its client's run unsent and is then taken
  // like any other.
  Outcome take(const std::string& identity, const aPacket& packet, std::vector<aPacket>* run);
  size_t size() const { return pools_.size(); }

  static constexpr int kTimeToLive = 2000;  // UEI packets a pool outlives
  static constexpr size_t kMaxRunPackets = 256;  // far beyond the largest byte string a module takes

 private:
  struct Pool {
    std::string identity;
    std::vector<aPacket> packets;
    uint8_t lastSequence = 0;
    int timeToLive = kTimeToLive;
  };
  void age();
  std::list<Pool> pools_;
};
