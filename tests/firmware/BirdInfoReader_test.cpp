// Reading the information block alone: the same fields as a full load, found
// behind blocks of any size, and refused once the body inflates past the 8x
// bound, however far the file would go on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "BirdBuilder.h"
#include "firmware/BirdFile.h"
#include "support/LogCapture.h"
#include "support/process.h"

namespace {

using birdtest::Body;
using birdtest::Bytes;
using Result = BirdFile::InformationResult;
using testing::HasSubstr;

// The generator is seeded with 7, so the same size always gives the same bytes and every run
// writes the same files; random bytes barely compress, so the packed body stays about as large as
// the data.
Bytes noise(size_t size) {
  std::mt19937 generator(7);
  Bytes out(size);
  for (uint8_t& byte : out) byte = static_cast<uint8_t>(generator());
  return out;
}

class BirdInfoReaderTest : public testing::Test {
 protected:
  // Each call takes a new name from the counter (file1.bird, file2.bird, ...), so a case inside a
  // loop never overwrites a file written by an earlier case.
  std::string store(const Bytes& bytes) {
    const std::string path = dir / ("file" + std::to_string(++files) + ".bird");
    birdtest::write(path, bytes);
    return path;
  }
  wftest::TempDir dir;
  int files = 0;
};

TEST_F(BirdInfoReaderTest, FindsTheFieldsAFullLoadReadsWhereverTheBlockLies) {
  // Five fields, one more than the four a full load compares, so the reader has to ignore the
  // trailing one.
  const Bytes longInformation = [] {
    Bytes data = birdtest::field16("77");
    for (const char* text : {"3.1.4", "0000ABCD", "NetIO", "trailing bytes nobody reads"}) {
      const Bytes field = birdtest::field16(text);
      data.insert(data.end(), field.begin(), field.end());
    }
    return data;
  }();
  struct Case {
    const char* name;
    Body body;
  };
  // The cases are: the block first; the block behind other blocks; the block with extra bytes; the
  // block with 19 bytes, fewer than four fields ("42" padded with spaces, then "1.0"); and two
  // information blocks, where only the first may count.
  const Case cases[] = {
      {"first block", Body().info("1234", "2.11.2", "40F5849A", "HubFour").firmware(0, noise(100))},
      // Several inflate chunks of data to pass over first.
      {"behind a large image",
       Body().loader(0x20000000, noise(300000)).firmware(0, noise(5000)).info("1240", "2.12.0", "40F5849A", "HubFour")},
      {"longer than its fields", Body().firmware(0, noise(10)).block(4, longInformation)},
      {"shorter than its fields", Body().block(4, {'4', '2', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                                   ' ', ' ', '1', '.', '0'})},
      {"only the first one counts", Body().info("1", "1.0.0", "1", "BridgeA").info("2", "2.0.0", "2", "BridgeB")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = store(birdtest::file(c.body.finish()));
    // A full load of the same file is the reference, so each case checks agreement with it rather
    // than fixed strings, including for the odd-sized blocks.
    const BirdFile full(path.c_str());
    BirdFile information;
    ASSERT_EQ(information.LoadInformation(path.c_str()), Result::Found);
    EXPECT_EQ(information.GetVersion(), full.GetVersion());
    EXPECT_EQ(information.GetBuild(), full.GetBuild());
    EXPECT_EQ(information.GetSerialNumber(), full.GetSerialNumber());
    EXPECT_EQ(information.GetModel(), full.GetModel());
    // Only the information block is kept, even when firmware and loader blocks come before it.
    EXPECT_EQ(information.Blocks().size(), 1u);
    // The kept data is bounded by four fields of INFO_FIELD_SIZE, so the extra bytes of the long
    // block do not count.
    EXPECT_LE(information.DataSize(), 4 * BirdFile::INFO_FIELD_SIZE);
    EXPECT_EQ(information.Path(), path);
  }
}

TEST_F(BirdInfoReaderTest, FilesWithoutAReadableBlockAreRefusedWithTheirReason) {
  // The 200000 noise bytes push the information block well past byte 100000 of the file; the
  // truncated case cut at that point must give NoInformationBlock, not a decompression failure.
  const Bytes whole = birdtest::file(Body().firmware(0, noise(200000)).info("1", "1.0.0", "1", "NetIO").finish());
  // Sixteen megabytes of zeros ahead of the block: a few kilobytes on disk,
  // far past eight times that when inflated.
  const Bytes bomb = birdtest::file(Body().firmware(0, Bytes(16u << 20, 0)).info("9", "9.9.9", "1", "NetIO").finish());
  // A valid six-byte header followed by 100 bytes of 0xA5, which do not form a zlib stream.
  Bytes notZlib{'b', 'i', 'r', 'd', 1, 1};
  notZlib.insert(notZlib.end(), 100, 0xA5);
  struct Case {
    const char* name;
    Bytes bytes;
    Result result;
    const char* logged;
  };
  // A header with no body at all is NotBirdFile, not NoInformationBlock.
  const Case cases[] = {
      {"no information block", birdtest::file(Body().firmware(0, noise(100)).finish()), Result::NoInformationBlock,
       "ends before an information block"},
      {"cut off before the block", Bytes(whole.begin(), whole.begin() + 100000), Result::NoInformationBlock,
       "ends before an information block"},
      {"inflates past the bound", bomb, Result::PastBound, "inflates past"},
      {"wrong signature", {'b', 'i', 'r', 'D', 1, 1, 0x78, 0x9C}, Result::NotBirdFile, "is not a bird file"},
      {"header only", {'b', 'i', 'r', 'd', 1, 1}, Result::NotBirdFile, "is not a bird file"},
      {"body that is not zlib", notZlib, Result::NotBirdFile, "decompressing bird file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture is made inside the loop, so each expected text is matched only against that
    // case's own log.
    LogCapture log(DEBUG_BirdFile);
    BirdFile information;
    EXPECT_EQ(information.LoadInformation(store(c.bytes).c_str()), c.result);
    EXPECT_THAT(log.text(), HasSubstr(c.logged));
    // After a refusal, no field or block from a partial read is left behind.
    EXPECT_EQ(information.GetVersion(), "");
    EXPECT_TRUE(information.Blocks().empty());
  }
  // A path that store never wrote: a missing file is refused as NotBirdFile, the same as a bad
  // header.
  BirdFile absent;
  EXPECT_EQ(absent.LoadInformation((dir / "absent.bird").c_str()), Result::NotBirdFile);
}

}  // namespace
