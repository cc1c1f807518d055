// Stream keys, sample packets and the callback queue, without a module.
#include <gtest/gtest.h>

#include <vector>

#include "cpp/Link.h"
#include "cpp/LocklessQueue.h"

namespace {

using Quorvant::Wrenfield::Link;
using Quorvant::Wrenfield::LocklessQueue_SPSC;

// Every test packet comes from module 6. length is cut to uint8_t, so the data must fit in
// aPacket's data array.
aPacket packetOf(std::vector<uint8_t> data) {
  aPacket packet{};
  packet.address = 6;
  packet.length = static_cast<uint8_t>(data.size());
  std::copy(data.begin(), data.end(), packet.data);
  return packet;
}

// Command 3, option 12, index 2 | stream, the type, then the fields.
std::vector<uint8_t> sample(uint8_t type, const std::vector<uint8_t>& fields) {
  // 0x42 is index 2 with the stream flag 0x40 set.
  std::vector<uint8_t> data{3, 12, 0x42, type};
  for (uint8_t byte : fields) data.push_back(byte);
  return data;
}

// The eight stamp bytes read high byte first as 0x0000000100000002, so the high word is 1 and the
// low word is 2.
const std::vector<uint8_t> kStamp{0, 0, 0, 1, 0, 0, 0, 2};

std::vector<uint8_t> join(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  for (uint8_t byte : b) a.push_back(byte);
  return a;
}

TEST(StreamKeys, ElementsSitWhereTheLayoutSays) {
  // The key holds index 2 in its lowest byte, then option 12 (0x0C), command 3, module 6 and
  // subindex 9, giving 0x0906030C02.
  const uint64_t key = Link::createStreamKey(6, 3, 12, 2, 9);
  EXPECT_EQ(key, 0x0906030C02u);
  const uint8_t elements[] = {6, 3, 12, 2, 9, 0};
  // Element numbers run module, command, option, index, subindex, and element 5 reads 0 from this
  // key.
  for (uint8_t element = 0; element < 6; ++element) EXPECT_EQ(Link::getStreamKeyElement(key, element), elements[element]);
  uint32_t high = 0, low = 0;
  Link::getTimestampParts(0x0000000100000002u, &high, &low);
  EXPECT_EQ(high, 1u);
  EXPECT_EQ(low, 2u);
}

struct SampleCase {
  const char* what;
  std::vector<uint8_t> data;
  aErr result;
  uint32_t value;
  uint8_t subindex;
};

// After the type byte come the subindex (types 5 to 7 only), the 8-byte stamp, the value high byte
// first and a final 0. A final 0x80 gives aErrSize, and so does type 4. A value shorter than its
// type needs gives aErrPacket, type 9 gives aErrUnknown, and an index without 0x40 gives
// aErrPacket. isStreamSample is true only for the cases that decode.
TEST(StreamSamples, DecodeEveryTypeAndRefuseTheRest) {
  const SampleCase cases[] = {
      {"8-bit", sample(1, join(kStamp, {0x7F, 0})), aErrNone, 0x7F, 0},
      {"16-bit", sample(2, join(kStamp, {0x12, 0x34, 0})), aErrNone, 0x1234, 0},
      {"32-bit", sample(3, join(kStamp, {0x80, 0, 0, 1, 0})), aErrNone, 0x80000001, 0},
      {"subindexed 8-bit", sample(5, join(join({4}, kStamp), {0x7F, 0})), aErrNone, 0x7F, 4},
      {"subindexed 16-bit", sample(6, join(join({5}, kStamp), {1, 2, 0})), aErrNone, 0x0102, 5},
      {"subindexed 32-bit", sample(7, join(join({6}, kStamp), {1, 2, 3, 4, 0})), aErrNone, 0x01020304, 6},
      {"16-bit of the 8-bit length", sample(2, join(kStamp, {0x7F, 0})), aErrPacket, 0, 0},
      {"byte string", sample(4, {'h', 'i', 0}), aErrSize, 0, 0},
      {"continued", sample(1, join(kStamp, {0x7F, 0x80})), aErrSize, 0, 0},
      {"unknown type", sample(9, join(kStamp, {0x7F, 0})), aErrUnknown, 0, 0},
      {"no stream flag", {3, 12, 0x02, 1, 0, 0}, aErrPacket, 0, 0},
  };
  for (const SampleCase& c : cases) {
    SCOPED_TRACE(c.what);
    const aPacket packet = packetOf(c.data);
    uint64_t stamp = 0;
    uint32_t value = 0;
    // The subindex starts at 0xEE; the plain types expect 0, so a successful decode writes 0 even
    // when there is no subindex byte.
    uint8_t subindex = 0xEE;
    EXPECT_EQ(Link::getStreamSample(&packet, &stamp, &value, &subindex), c.result);
    EXPECT_EQ(Link::isStreamSample(&packet), c.result == aErrNone);
    if (c.result != aErrNone) continue;
    EXPECT_EQ(stamp, 0x0000000100000002u);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(subindex, c.subindex);
  }
  EXPECT_EQ(Link::getStreamSample(nullptr, nullptr, nullptr, nullptr), aErrPacket);
}

// With 500 slots the queue accepts 499 items. Each pop frees one slot for a push, and the order
// stays first in, first out, so after 0 to 498 come out, 1000 is next.
TEST(StreamQueue, HoldsOneSlotFewerThanItHas) {
  LocklessQueue_SPSC<int, 500> queue;
  int pushed = 0;
  while (queue.push(pushed)) ++pushed;
  EXPECT_EQ(pushed, 499) << "the 500th call is dropped";
  int item = -1;
  for (int expected = 0; expected < 499; ++expected) {
    ASSERT_TRUE(queue.pop(item));
    EXPECT_EQ(item, expected);
    EXPECT_TRUE(queue.push(expected + 1000)) << "a popped slot takes a new call";
  }
  EXPECT_TRUE(queue.pop(item));
  EXPECT_EQ(item, 1000);
}

}  // namespace
