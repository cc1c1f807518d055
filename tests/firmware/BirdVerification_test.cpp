/*
 * Checks that VerifyBirdImage on bytes in memory and VerifyBirdFile on the same bytes written to
 * disk give the same Reason text, and that Good() holds exactly when that text is empty. Each case
 * starts from one release body and alters it in a single way. Two further tests check the size
 * bounds: a sparse 500 MB file is refused from its size alone without raising peak memory by 32
 * MiB, and a body that passes the 8x compression ratio but inflates past MAX_BODY_SIZE is stopped
 * at 16777216 bytes.
 */
#include "firmware/BirdVerification.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include "BirdBuilder.h"
#include "support/LogCapture.h"
#include "support/process.h"

namespace {

using birdtest::Body;
using birdtest::Bytes;

// Every case starts from these three blocks, so each case changes exactly one thing.
Body release() {
  Body body;
  body.info("1240", "2.12.0", "40F5849A", "HubFour").loader(0x20000000, Bytes(64, 0xA5)).firmware(0, Bytes(300, 7));
  return body;
}

// ru_maxrss is a peak that never falls, in kilobytes on Linux, so the difference across one call
// bounds how much that call raised the peak.
long maxResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(BirdVerification, RefusesWhatMustNotReachAModuleWithItsReason) {
  const Bytes good = birdtest::file(release().finish());
  // Flipping the low bit of the body's last byte, before the header is added, is expected to give
  // "checksum mismatch".
  Bytes wrongChecksum = release().finish();
  wrongChecksum.back() ^= 1;
  struct Case {
    const char* name;
    Bytes image;
    const char* reason;
  };
  // When a header fault and a checksum fault occur together, both reasons are joined with ", ",
  // the header one first.
  const Case cases[] = {
      {"good", good, ""},
      {"wrong checksum word", birdtest::file(wrongChecksum), "checksum mismatch"},
      {"block count mismatch", birdtest::file(release().finish(4)), "block count mismatch"},
      {"zero version byte", birdtest::file(release().finish(), 1, 0), "invalid header"},
      {"wrong signature and checksum",
       [&] {
         Bytes image = birdtest::file(wrongChecksum);
         image[0] = 'B';
         return image;
       }(),
       "invalid header, checksum mismatch"},
      {"truncated", Bytes(good.begin(), good.begin() + static_cast<long>(good.size() / 2)), "does not load"},
  };
  wftest::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BirdVerification image = VerifyBirdImage(c.image.data(), c.image.size());
    EXPECT_EQ(image.Reason(), c.reason);
    EXPECT_EQ(image.Good(), *c.reason == '\0');
    const std::string path = dir / "test.bird";
    birdtest::write(path, c.image);
    const BirdVerification file = VerifyBirdFile(path);
    EXPECT_EQ(file.Reason(), c.reason);
    // The file is still loaded for every reason except "does not load", so a refused image can
    // still be inspected.
    EXPECT_EQ(file.bird.has_value(), std::string(c.reason) != "does not load");
  }
}

// A file is refused by its size before it is read: a sparse file of 500 MB
// costs neither its size in memory nor eight times that for inflating.
TEST(BirdVerification, AFileLargerThanAnyModuleHoldsIsRefusedUnread) {
  wftest::TempDir dir;
  const std::string path = dir / "huge.bird";
  birdtest::write(path, {'b', 'i', 'r', 'd', 1, 1, 0x78, 0x9C});
  // Extends the eight-byte file to 524288000 bytes as a sparse file, so it costs almost nothing on
  // disk.
  ASSERT_EQ(truncate(path.c_str(), 500L * 1024 * 1024), 0);
  const long before = maxResidentKiB();
  LogCapture log(DEBUG_BirdFile);
  EXPECT_EQ(VerifyBirdFile(path).Reason(), "does not load");
  // 32 MiB is far below the 500 MiB the file holds, let alone eight times that.
  EXPECT_LT(maxResidentKiB() - before, 32L * 1024) << "the file was read";
  EXPECT_NE(log.text().find("is too large (524288000 bytes): no module holds more than 16777216"), std::string::npos)
      << log.text();
}

// A body within the 8x ratio but larger than any module's image stops
// inflating at the bound.
TEST(BirdVerification, ABodyInflatingPastTheBoundIsRefused) {
  // Keeping only the top two bits of the state makes each byte 0 to 3, so the data packs to about
  // a quarter of its size: inside the 8x ratio, yet 4096 bytes over the body bound.
  Bytes image(BirdFile::MAX_BODY_SIZE + 4096);
  uint32_t state = 1;
  for (uint8_t& byte : image) byte = static_cast<uint8_t>((state = state * 1103515245u + 12345u) >> 30);
  const Bytes body = Body().firmware(0, image).finish();
  uLongf packedSize = compressBound(body.size());
  Bytes file{'b', 'i', 'r', 'd', 1, 1};
  file.resize(file.size() + packedSize);
  // Level 1 compression is written after the six-byte header; packedSize goes in as the room
  // available and comes back as the bytes used.
  ASSERT_EQ(compress2(file.data() + 6, &packedSize, body.data(), body.size(), 1), Z_OK);
  file.resize(6 + packedSize);
  // Guards that the refusal comes from the body bound, not from the compression ratio.
  ASSERT_LE(body.size(), packedSize * BirdFile::MAX_COMPRESSION_RATIO) << "within the 8x ratio";
  LogCapture log(DEBUG_BirdFile);
  EXPECT_EQ(VerifyBirdImage(file.data(), file.size()).Reason(), "does not load");
  EXPECT_NE(log.text().find("body inflates past 16777216 bytes"), std::string::npos) << log.text();
}

}  // namespace
