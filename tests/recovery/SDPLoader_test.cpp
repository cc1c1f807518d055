// The SDP packets and the two transports' reading of replies.
#include <gtest/gtest.h>

#include <vector>

#include "recovery/HID_SDPLoader.h"
#include "recovery/SDPLoader.h"
#include "recovery/Serial_SDPLoader.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The status packet is 17 bytes with byte 0 set to 1 and bytes 1 and 2 set to 5; the jump and
// write packets put their address big-endian in bytes 3 to 6, so 0x20000400 becomes 20 00 04 00.
TEST(SDPLoader, CommandPackets) {
  Bytes status(17, 0);
  status[0] = 1;
  status[1] = status[2] = 5;
  EXPECT_EQ(SDPLoader::_createStatusPacket(), status);
  Bytes jump{1, 0x0B, 0x0B, 0x20, 0x00, 0x04, 0x00};
  jump.resize(17, 0);
  EXPECT_EQ(SDPLoader::_createJumpPacket(0x20000400), jump);
  // 5000 is 0x1388, so the write length shows as 00 00 13 88 in bytes 8 to 11, after the address
  // 20 00 00 00.
  Bytes write{1, 0x04, 0x04, 0x20, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x13, 0x88};
  write.resize(17, 0);
  EXPECT_EQ(SDPLoader::_createWriteFilePacket(0x20000000, 5000), write);
}

TEST(SDPLoader, RepliesOverEachTransport) {
  Serial_SDPLoader serial("/nonexistent");
  unsigned int word = 0;
  // Over serial the word is taken from bytes 4 to 7 after a four-byte head; all four are 0x88, so
  // byte order does not show here. A 7-byte buffer is too short and returns false.
  EXPECT_TRUE(serial.getDataFromBuffer({0x12, 0x34, 0x34, 0x12, 0x88, 0x88, 0x88, 0x88}, 0, word));
  EXPECT_EQ(word, 0x88888888u);
  word = 0;
  EXPECT_FALSE(serial.getDataFromBuffer(Bytes(7, 0), 0, word));

  HID_SDPLoader hid(0x1FC9, 0x0130);
  // This HID reply is 70 bytes with byte 0 set to 3 and byte 5 set to 4; bytes 6 to 9 give the
  // word little-endian, so 78 56 34 12 reads as 0x12345678. Buffers of 69 and 75 bytes are both
  // refused.
  Bytes reply(70, 0);
  reply[0] = 3;
  reply[5] = 4;
  reply[6] = 0x78;
  reply[7] = 0x56;
  reply[8] = 0x34;
  reply[9] = 0x12;
  word = 0;
  EXPECT_TRUE(hid.getDataFromBuffer(reply, 0, word));
  EXPECT_EQ(word, 0x12345678u);
  EXPECT_FALSE(hid.getDataFromBuffer(Bytes(69, 0), 0, word));
  EXPECT_FALSE(hid.getDataFromBuffer(Bytes(75, 0), 0, word));
}

TEST(SDPLoader, TransportOwnership) {
  SDPLoader loader;
  // init reports 1 while no transport is set. setLoader takes the first pointer and refuses both a
  // second object and nullptr. After that, init returns aErrIO because the port path does not
  // exist.
  EXPECT_EQ(loader.init(), 1u);
  EXPECT_TRUE(loader.setLoader(new Serial_SDPLoader("/nonexistent")));
  Serial_SDPLoader second("/nonexistent");
  EXPECT_FALSE(loader.setLoader(&second));  // the caller keeps it
  EXPECT_FALSE(loader.setLoader(nullptr));
  EXPECT_EQ(loader.init(), aErrIO);  // no such port
}

}  // namespace
