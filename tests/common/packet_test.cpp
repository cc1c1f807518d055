/*
 * Checks the byte-by-byte framing of aPacket: an address byte, a length byte, then the data. Bad
 * addresses, lengths over 28 and bytes past the end are refused, and an overrun stays in force
 * until a reset. It also covers building packets from data, copying them, and destroying them
 * through a pointer that gets nulled. The accessors read fields out of the first data bytes and
 * refuse a packet whose tag no longer matches.
 */
#include <gtest/gtest.h>

#include <vector>

#include "common/aPacket.h"

namespace {

// One feed sequence: its bytes go in order to a fresh packet, and afterwards only the last AddByte
// result and whether the packet reads as complete are checked.
struct AddCase {
  const char* name;
  std::vector<uint8_t> bytes;
  aErr lastResult;
  bool complete;
};

// Appends count bytes of 0x01 after a header, so a declared length can be followed by data; for
// example withData({0x02, 29}, 29) gives 31 bytes.
std::vector<uint8_t> withData(std::vector<uint8_t> head, size_t count) {
  head.insert(head.end(), count, 0x01);
  return head;
}

TEST(Packet, AddByteFramesAndRejects) {
  const AddCase cases[] = {
      {"zero address", {0x00}, aErrPacket, false},
      {"odd address", {0x05}, aErrPacket, false},
      {"empty packet", {0x02, 0x00}, aErrNone, true},
      {"length over 28", {0x02, 29}, aErrPacket, false},
      {"one data byte", {0x06, 0x01, 0x42}, aErrNone, true},
      {"byte after empty packet", {0x02, 0x00, 0x07}, aErrPacket, false},
      // A caller that ignores the refusals and goes on feeding bytes must
      // never see a packet whose length runs past its data.
      {"length 29, refusals ignored", withData({0x02, 29}, 29), aErrOverrun, false},
      {"length 255, refusals ignored", withData({0x02, 255}, 300), aErrOverrun, false},
  };
  // Each case gets its own packet, so a refusal or overrun in one case cannot carry into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    aPacket* packet = aPacket_Create();
    ASSERT_NE(packet, nullptr);
    aErr result = aErrNone;
    // Every byte is fed even after a refusal, and each result overwrites the one before, so only
    // the final result is compared.
    for (uint8_t byte : c.bytes) result = aPacket_AddByte(packet, byte);
    EXPECT_EQ(result, c.lastResult);
    EXPECT_EQ(aPacket_IsComplete(packet), c.complete);
    aPacket_Destroy(&packet);
  }
}

// A full packet is the address byte, length 28 and 28 data bytes, 30 bytes received in all, so a
// thirty-first byte has no place and returns aErrOverrun.
TEST(Packet, ThirtyFirstByteOverruns) {
  aPacket* packet = aPacket_Create();
  ASSERT_EQ(aPacket_AddByte(packet, 0x02), aErrNone);
  ASSERT_EQ(aPacket_AddByte(packet, 28), aErrNone);
  for (int i = 0; i < 28; ++i) ASSERT_EQ(aPacket_AddByte(packet, static_cast<uint8_t>(i)), aErrNone);
  EXPECT_TRUE(aPacket_IsComplete(packet));
  // The last data byte sits at index 27, so the packet holds exactly 28 data bytes.
  EXPECT_EQ(packet->data[27], 27);
  EXPECT_EQ(aPacket_AddByte(packet, 0x00), aErrOverrun);
  // Stays overrun however much junk follows, until reset.
  for (int i = 0; i < 300; ++i) EXPECT_EQ(aPacket_AddByte(packet, 0x02), aErrOverrun);
  // Reset ends the overrun state; after it, 0x02 is accepted again as a fresh address byte.
  EXPECT_EQ(aPacket_Reset(packet), aErrNone);
  EXPECT_EQ(aPacket_AddByte(packet, 0x02), aErrNone);
  aPacket_Destroy(&packet);
}

// CreateWithData refuses length 29 and refuses a null data pointer with a non-zero length; for
// length 28 it counts address, length and data as received, 1 + 1 + 28 = 30.
TEST(Packet, CreateWithDataBounds) {
  uint8_t data[29] = {};
  EXPECT_EQ(aPacket_CreateWithData(0x02, 29, data), nullptr);
  EXPECT_EQ(aPacket_CreateWithData(0x02, 1, nullptr), nullptr);
  aPacket* packet = aPacket_CreateWithData(0x02, 28, data);
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(packet->received, 30);
  EXPECT_TRUE(aPacket_IsComplete(packet));
  aPacket* copy = aPacket_Copy(packet);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->length, 28);
  aPacket_Destroy(&copy);
  aPacket_Destroy(&packet);
  // Destroy nulls the caller's pointer, so a second Destroy sees null and returns aErrParam.
  EXPECT_EQ(packet, nullptr);
  EXPECT_EQ(aPacket_Destroy(&packet), aErrParam);
}

// The command 0x17 comes back whole, while the option and index are masked out of the next bytes:
// 0xC5 gives option 0x05 and 0xE3 gives index 0x03.
TEST(Packet, AccessorsMaskAndCheckLength) {
  const uint8_t data[] = {0x17, 0xC5, 0xE3};
  aPacket* packet = aPacket_CreateWithData(0x04, 3, data);
  uint8_t value = 0;
  EXPECT_EQ(aPacket_GetCmd(packet, &value), aErrNone);
  EXPECT_EQ(value, 0x17);
  EXPECT_EQ(aPacket_GetOption(packet, &value), aErrNone);
  EXPECT_EQ(value, 0x05);
  EXPECT_EQ(aPacket_GetIndex(packet, &value), aErrNone);
  EXPECT_EQ(value, 0x03);
  EXPECT_EQ(aPacket_GetCmd(packet, nullptr), aErrParam);
  aPacket_Destroy(&packet);

  // With a single data byte there is no option byte, so GetOption refuses with aErrPacket.
  packet = aPacket_CreateWithData(0x04, 1, data);
  EXPECT_EQ(aPacket_GetOption(packet, &value), aErrPacket);
  packet->tag = 0;  // a stale handle is refused
  // Once the tag is cleared, every call here refuses the packet: the accessors with aErrPacket,
  // Reset with aErrParam and Copy with null.
  EXPECT_EQ(aPacket_GetCmd(packet, &value), aErrPacket);
  EXPECT_EQ(aPacket_Reset(packet), aErrParam);
  EXPECT_EQ(aPacket_Copy(packet), nullptr);
  aPacket_Destroy(&packet);
}

}  // namespace
