// The link server's byte-string pools: runs held per client until complete,
// broken runs, runs longer than the sequence numbers, and pools that age out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/aServerPools.h"
#include "common/aUEI.h"

namespace {

using Outcome = ServerBytePools::Outcome;

// Builds a byte-string packet of `payload` data bytes after the UEI header. Its last byte carries
// the more flag and the sequence number cut to seven bits, so sequence 128 is sent as 0.
aPacket bytesPacket(uint8_t sequence, bool more, uint8_t payload = UEI_BYTES_CHUNK) {
  aPacket packet{};
  packet.tag = aPACKET_TAG;
  packet.address = 6;
  packet.data[0] = cmdSYSTEMENTITY;
  packet.data[1] = 32 | UEI_SET;
  packet.data[2] = UEI_HOST;
  packet.length = static_cast<uint8_t>(UEI_HEADER_LENGTH + payload + 1);
  packet.data[packet.length - 1] = static_cast<uint8_t>((more ? UEI_BYTES_MORE : 0) | (sequence & 0x7F));
  return packet;
}

// A three-byte UEI get with no sequence byte, which the pools pass by.
aPacket plainUEI() {
  aPacket packet{};
  packet.tag = aPACKET_TAG;
  packet.address = 6;
  packet.length = 3;
  packet.data[0] = cmdSYSTEMENTITY;
  packet.data[1] = 8 | UEI_GET;
  packet.data[2] = UEI_HOST;
  return packet;
}

TEST(ByteStringPools, ARunIsHeldPerClientUntilItsLastPacket) {
  ServerBytePools pools;
  std::vector<aPacket> run;
  EXPECT_EQ(pools.take("a", bytesPacket(0, true), &run), Outcome::Pooled);
  EXPECT_EQ(pools.take("b", plainUEI(), &run), Outcome::NotTaken) << "another client is not held up";
  EXPECT_EQ(pools.take("a", bytesPacket(1, true), &run), Outcome::Pooled);
  EXPECT_EQ(pools.take("a", bytesPacket(2, false, 2), &run), Outcome::Complete);
  ASSERT_EQ(run.size(), 3u);
  EXPECT_EQ(aUEI_getBytesSequence(&run[2]), 2);
  EXPECT_EQ(pools.size(), 0u);
  // With no pool open, a lone last packet is already a whole string and is not held.
  EXPECT_EQ(pools.take("a", bytesPacket(0, false, 2), &run), Outcome::NotTaken) << "a one-packet string";
}

TEST(ByteStringPools, ARunLongerThanTheSequenceNumbersWrapsAndCompletes) {
  ServerBytePools pools;
  std::vector<aPacket> run;
  // These are 172 packets numbered 0..127 and then 0..43. The step from 127 back to 0 is taken as
  // the next number, not as a break.
  for (int i = 0; i < 171; ++i) ASSERT_EQ(pools.take("a", bytesPacket(static_cast<uint8_t>(i), true), &run), Outcome::Pooled) << i;
  EXPECT_EQ(pools.take("a", bytesPacket(171 & 0x7F, false, 16), &run), Outcome::Complete);
  EXPECT_EQ(run.size(), 172u);
}

TEST(ByteStringPools, ABrokenRunIsDroppedAndTheClientIsNotShutOut) {
  ServerBytePools pools;
  std::vector<aPacket> run;
  ASSERT_EQ(pools.take("a", bytesPacket(0, true), &run), Outcome::Pooled);
  // Sequence 2 after 0 breaks the run: the pool is dropped and this packet itself is not taken.
  EXPECT_EQ(pools.take("a", bytesPacket(2, true), &run), Outcome::NotTaken);
  EXPECT_EQ(pools.size(), 0u);
  EXPECT_EQ(pools.take("a", plainUEI(), &run), Outcome::NotTaken);
  EXPECT_EQ(pools.take("a", bytesPacket(0, true), &run), Outcome::Pooled) << "a fresh run starts";
}

TEST(ByteStringPools, ARunLongerThanAPoolHoldsIsDroppedWholeNotCut) {
  ServerBytePools pools;
  std::vector<aPacket> run;
  // From packet kMaxRunPackets on, every packet of the over-long run is Dropped, the last one too.
  // Nothing of it goes out, and it counts once in droppedRuns.
  const int last = static_cast<int>(ServerBytePools::kMaxRunPackets) + 40;
  for (int i = 0; i < last; ++i) {
    const Outcome outcome = pools.take("a", bytesPacket(static_cast<uint8_t>(i), true), &run);
    ASSERT_EQ(outcome, i < static_cast<int>(ServerBytePools::kMaxRunPackets) ? Outcome::Pooled : Outcome::Dropped) << i;
  }
  EXPECT_EQ(pools.take("a", bytesPacket(static_cast<uint8_t>(last), false, 2), &run), Outcome::Dropped);
  EXPECT_TRUE(run.empty()) << "no tail goes out as a string of its own";
  EXPECT_EQ(pools.droppedRuns(), 1u);
  EXPECT_EQ(pools.size(), 0u);
  EXPECT_EQ(pools.take("a", bytesPacket(0, true), &run), Outcome::Pooled) << "a fresh run starts";
}

TEST(ByteStringPools, AnAbandonedPoolAgesOutAfterItsTimeToLive) {
  ServerBytePools pools;
  std::vector<aPacket> run;
  ASSERT_EQ(pools.take("gone", bytesPacket(0, true), &run), Outcome::Pooled);
  // Ageing counts takes by any client, not time. After kTimeToLive takes by b the abandoned pool
  // is still there, and the next take removes it.
  for (int i = 0; i < ServerBytePools::kTimeToLive; ++i) pools.take("b", plainUEI(), &run);
  EXPECT_EQ(pools.size(), 1u);
  pools.take("b", plainUEI(), &run);
  EXPECT_EQ(pools.size(), 0u);
}

}  // namespace
