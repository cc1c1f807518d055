/*
 * Keeps at most one pool per client identity, in a list. Each take first ages every pool, then
 * moves the matching client's run through extension, completion, overflow or break. A run starts
 * only with a full, continuing packet of sequence 0; every other packet without a pool is
 * NotTaken.
 */
#include "common/aServerPools.h"

#include "common/aDebug.h"
#include "common/aServerFrames.h"
#include "common/aUEI.h"

// Post-decrement: a pool created with kTimeToLive 2000 survives 2000 later ages and is erased on
// the 2001st.
void ServerBytePools::age() {
  for (auto pool = pools_.begin(); pool != pools_.end();) {
    if (pool->timeToLive-- == 0) {
      aDebug_Print(aDEBUG_SERVER, "setUEIBytes is stale, destroying\n");
      pool = pools_.erase(pool);
    } else {
      ++pool;
    }
  }
}

ServerBytePools::Outcome ServerBytePools::take(const std::string& identity, const aPacket& packet,
                                               std::vector<aPacket>* run) {
  if (!aUEI_isUEIPayload(&packet)) return Outcome::NotTaken;
  age();
  const uint8_t sequence = aUEI_getBytesSequence(&packet);
  for (auto pool = pools_.begin(); pool != pools_.end(); ++pool) {
    if (pool->identity != identity) continue;
    // Sequence numbers wrap from 127 to 0, as the sender numbers them.
    const bool next = sequence == ((pool->lastSequence + 1) & UEI_BYTES_SEQUENCE_MASK);
    if (!next) {
      // The run is broken: the module never sees half of it, and the packet
      // is taken afresh, so the client is not shut out until the pool ages.
      aDebug_Print(aDEBUG_SERVER, "BOOM: Sequence mix up. Dropping the run.\n");
      // An overflowed run was counted when it overflowed, so it is not counted twice.
      if (!pool->overflowed) ++droppedRuns_;
      pools_.erase(pool);
      // Leaving the loop, the packet falls through to the start check below, so a full continuing
      // packet with sequence 0 opens a fresh run.
      break;
    }
    // Checked before the push: a pool already holding 256 packets overflows on the 257th.
    if (!pool->overflowed && pool->packets.size() >= kMaxRunPackets) {
      aDebug_Print(aDEBUG_SERVER, "setUEIBytes run too long, dropping it\n");
      pool->packets = {};
      pool->overflowed = true;
      ++droppedRuns_;
    }
    const bool more = _doesPacketContinue(&packet);
    if (pool->overflowed) {
      pool->lastSequence = sequence;
      // The swallowed run's last packet removes the pool, so the client's next run can start
      // normally.
      if (!more) pools_.erase(pool);
      return Outcome::Dropped;
    }
    pool->packets.push_back(packet);
    if (more) {
      pool->lastSequence = sequence;
      return Outcome::Pooled;
    }
    *run = std::move(pool->packets);
    pools_.erase(pool);
    return Outcome::Complete;
  }
  // A short packet, or a final one with no pool, is NotTaken and the caller forwards it.
  if (packet.length == aPACKET_MAXDATA && _doesPacketContinue(&packet) && sequence == 0) {
    pools_.push_back(Pool{identity, {packet}, 0, kTimeToLive});
    return Outcome::Pooled;
  }
  return Outcome::NotTaken;
}
