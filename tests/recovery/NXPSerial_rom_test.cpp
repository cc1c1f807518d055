// The ISP client against wfsim's LPC17xx ROM: the identity commands, a write
// to RAM read back, and flash programmed without erasing first, which a NOR
// flash answers with the AND of old and new bits.
#include <gtest/gtest.h>

#include <vector>

#include "common/wfsim_process.h"
#include "recovery/NXPSerial.h"
#include "support/process.h"

namespace {

constexpr unsigned kStage = NXPSerialClass::WRITE_ADDRESS;

class NXPSerialRomTest : public ::testing::Test {
 protected:
  std::string config(const std::string& extra = "") const {
    return R"({"roms": [{"type": "lpc17xx", "name": "lpc0", "flash_file": ")" + (dir / "flash.bin") + "\"" + extra +
           "}]}";
  }
  static std::vector<unsigned char> pattern(size_t size, unsigned seed) {
    std::vector<unsigned char> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i * seed + (i >> 7));
    return bytes;
  }
  static unsigned char oldFlash(size_t i) { return static_cast<unsigned char>((i * 7 + (i >> 8)) ^ 0x5A); }

  wftest::TempDir dir;
};

TEST_F(NXPSerialRomTest, IdentityAndRamRoundTrip) {
  wftest::Wfsim sim(config(R"(, "part_id": 637615927, "serial_words": [1, 2, 3, 4294967295])"), dir);
  NXPSerialClass nxp;
  ASSERT_EQ(nxp.Connect(sim.endpoint("pty").c_str(), 115200), aErrNone);
  ASSERT_EQ(nxp.Sync(), aErrNone);
  ASSERT_EQ(nxp.GetDeviceID(), aErrNone);
  EXPECT_EQ(std::vector<unsigned>(nxp.DeviceId(), nxp.DeviceId() + 4), (std::vector<unsigned>{1, 2, 3, 4294967295u}));
  unsigned char major = 0, minor = 0;
  ASSERT_EQ(nxp.GetBootLoaderVersion(&major, &minor), aErrNone);
  EXPECT_EQ(major, 4);
  EXPECT_EQ(minor, 1);
  long part = 0;
  ASSERT_EQ(nxp.GetPartNumber(&part), aErrNone);
  EXPECT_EQ(part, 0x26013F37);
  // 2000 bytes: three checksum blocks, the last short; with echo and without.
  const std::vector<unsigned char> data = pattern(2000, 13);
  for (bool echo : {true, false}) {
    ASSERT_EQ(nxp.SetEcho(echo), aErrNone);
    ASSERT_EQ(nxp.Write(kStage, 2000, data.data()), aErrNone);
    std::vector<unsigned char> back(2000);
    ASSERT_EQ(nxp.Read(kStage, 2000, back.data()), aErrNone);
    EXPECT_EQ(back, data) << "echo " << echo;
  }
  // Outside RAM, a write is refused by its result code.
  EXPECT_EQ(nxp.Write(0x00001000, 256, data.data()), aErrParam);
}

TEST_F(NXPSerialRomTest, ProgrammingWithoutEraseKeepsOnlyCommonBits) {
  const std::vector<unsigned char> data = pattern(4096, 29);
  {
    wftest::Wfsim sim(config(), dir);
    NXPSerialClass nxp;
    ASSERT_EQ(nxp.Connect(sim.endpoint("pty").c_str(), 115200), aErrNone);
    ASSERT_EQ(nxp.Sync(), aErrNone);
    
    ASSERT_EQ(nxp.Unlock(), aErrNone);
    ASSERT_EQ(nxp.Write(kStage, 4096, data.data()), aErrNone);
    EXPECT_EQ(nxp.CopyToFlash(0x2000, kStage, 4096), aErrParam);  // not prepared
    ASSERT_EQ(nxp.Prepare(2, 2), aErrNone);
    ASSERT_EQ(nxp.CopyToFlash(0x2000, kStage, 4096), aErrNone);
    // A sector erased and written is exactly the data.
    ASSERT_EQ(nxp.Prepare(3, 3), aErrNone);
    ASSERT_EQ(nxp.Erase(3, 3), aErrNone);
    ASSERT_EQ(nxp.Prepare(3, 3), aErrNone);
    ASSERT_EQ(nxp.CopyToFlash(0x3000, kStage, 4096), aErrNone);
  }
  const std::string flash = wftest::readFile(dir / "flash.bin");
  ASSERT_EQ(flash.size(), 0x80000u);
  for (size_t i = 0; i < 4096; ++i) {
    ASSERT_EQ(static_cast<unsigned char>(flash[0x2000 + i]), data[i] & oldFlash(0x2000 + i)) << i;
    ASSERT_EQ(static_cast<unsigned char>(flash[0x3000 + i]), data[i]) << i;
  }
}

TEST_F(NXPSerialRomTest, BlankCheckFindsStaleWordsAndTakesTheWholeAnswer) {
  wftest::Wfsim sim(config(R"(, "old_bytes": 4096)"), dir);
  NXPSerialClass nxp;
  ASSERT_EQ(nxp.Connect(sim.endpoint("pty").c_str(), 115200), aErrNone);
  ASSERT_EQ(nxp.Sync(), aErrNone);
  ASSERT_EQ(nxp.Unlock(), aErrNone);
  for (bool echo : {true, false}) {
    ASSERT_EQ(nxp.SetEcho(echo), aErrNone);
    bool blank = true;
    // SECTOR_NOT_BLANK comes with two more lines (offset, contents); the next command must not read them.
    ASSERT_EQ(nxp.BlankCheck(0, 29, &blank), aErrNone);
    EXPECT_FALSE(blank) << "echo " << echo;
    ASSERT_EQ(nxp.BlankCheck(1, 29, &blank), aErrNone);
    EXPECT_TRUE(blank) << "echo " << echo;
  }
  ASSERT_EQ(nxp.Prepare(0, 0), aErrNone);
  ASSERT_EQ(nxp.Erase(0, 0), aErrNone);
  bool blank = false;
  ASSERT_EQ(nxp.BlankCheck(0, 29, &blank), aErrNone);
  EXPECT_TRUE(blank);
  EXPECT_EQ(nxp.BlankCheck(3, 1, &blank), aErrParam);
  EXPECT_EQ(nxp.BlankCheck(0, 30, &blank), aErrParam) << "INVALID_SECTOR";
  EXPECT_EQ(nxp.BlankCheck(0, 1, nullptr), aErrParam);
}

}  // namespace
