// The LPC ISP client's pieces that need no ROM: copy lengths, the sector
// table, UU-encoding, wait times, and arguments refused before anything is sent.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "recovery/NXPSerial.h"

namespace {

TEST(NXPSerial, CopyLengthAndSectors) {
  const struct {
    unsigned n, copy;
  } copies[] = {{1, 256}, {256, 256}, {1000, 1024}, {2048, 4096}, {4096, 4096}, {5000, 5000}};
  for (const auto& c : copies) EXPECT_EQ(NXPSerialClass::CopyLength(c.n), c.copy) << c.n;
  const struct {
    unsigned address, sector;
  } sectors[] = {{0x0, 0}, {0xFFFF, 15}, {0x10000, 16}, {0x7FFFF, 29}, {0x80000, 30}, {0xFFFFFFFF, 30}};
  for (const auto& s : sectors) EXPECT_EQ(NXPSerialClass::SectorFromAddress(s.address), s.sector) << s.address;
}

TEST(NXPSerial, UuEncodingRoundTrips) {
  char line[80];
  const unsigned char zeros[3] = {0, 0, 0};
  NXPSerialClass::uuencode(line, zeros, 3);
  EXPECT_STREQ(line, "#````");
  std::vector<unsigned char> bytes(45);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 37 + 1);
  NXPSerialClass::uuencode(line, bytes.data(), 45);
  EXPECT_EQ(strlen(line), 61u);
  std::vector<unsigned char> back(45);
  EXPECT_EQ(NXPSerialClass::uudecode(back.data(), 45, line), 45);
  EXPECT_EQ(back, bytes);
  // A line announcing more than there is room for stores nothing.
  std::vector<unsigned char> small(44, 0xAA);
  EXPECT_EQ(NXPSerialClass::uudecode(small.data(), 44, line), 0);
  EXPECT_EQ(small, std::vector<unsigned char>(44, 0xAA));
}

TEST(NXPSerial, WaitTimesAndErrorTexts) {
  EXPECT_EQ(NXPSerialClass::WAIT_TIME_MS(14, 115200), 2u);
  EXPECT_EQ(NXPSerialClass::WAIT_TIME_MS(4, 9600), 6u);
  EXPECT_EQ(NXPSerialClass::WAIT_TIME_MS(4, 0), 1u);
  EXPECT_STREQ(NXPSerialClass::GetErrorText("10\r\n"), "COMPARE_ERROR");
  EXPECT_STREQ(NXPSerialClass::GetErrorText("20\r\n"), "Unknown error");
  EXPECT_STREQ(NXPSerialClass::GetErrorText("-1\r\n"), "Unknown error");
  EXPECT_EQ(NXPSerialClass::SpeedFor(100000), 115200u);
  EXPECT_EQ(NXPSerialClass::SpeedFor(300), 2400u);
  EXPECT_EQ(NXPSerialClass::SpeedFor(460800), 9600u);
}

TEST(NXPSerial, BadArgumentsAreRefusedBeforeSending) {
  NXPSerialClass nxp;  // not connected: anything sent would fail with aErrConnection
  const unsigned char bytes[8] = {};
  EXPECT_EQ(nxp.Prepare(5, 3), aErrParam);
  EXPECT_EQ(nxp.Erase(5, 3), aErrParam);
  EXPECT_EQ(nxp.Write(0x10001000, 6, bytes), aErrParam);
  EXPECT_EQ(nxp.Write(0x10001000, 0, bytes), aErrParam);
  EXPECT_EQ(nxp.CopyToFlash(0x1080, 0x10001000, 256), aErrParam);  // 0x1100 would be 17 pages: allowed
  EXPECT_EQ(nxp.CopyToFlash(0x1000, 0x10001000, 2048), aErrParam);
  EXPECT_EQ(nxp.Prepare(3, 5), aErrConnection);
}

}  // namespace
