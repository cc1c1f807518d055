// The link server's reading of client frames and its matching of the
// module's packets to the request that waits.
#include <gtest/gtest.h>

#include <vector>

#include "common/aLink.h"
#include "common/aServerFrames.h"
#include "common/aUEI.h"

namespace {

// Builds a tagged packet by value without aPacket_Create; the bytes past length stay zero.
aPacket packet(uint8_t address, const std::vector<uint8_t>& data) {
  aPacket made{};
  made.tag = aPACKET_TAG;
  made.address = address;
  made.length = static_cast<uint8_t>(data.size());
  std::copy(data.begin(), data.end(), made.data);
  return made;
}

bool answers(const aPacket& reply, const aPacket& request) { return _isReplyTo(&reply, &request); }

// Frames taken here are an address byte, a length byte and exactly that many data bytes. The cases
// refuse a length that does not match the bytes after it, address 7, data after ADDRESS_QUERY, and
// frames led by cmdFORCEROUTE or by 0.
TEST(ServerFrames, AClientFrameIsOneRequestForAModuleOrItIsRefused) {
  struct Case {
    std::vector<uint8_t> frame;
    bool taken;
  };
  const std::vector<Case> cases = {
      {{6, 2, 0x7E, 1}, true},
      {{ADDRESS_QUERY, 0}, true},
      {{ADDRESS_QUERY, 1, 0}, false},
      {{cmdFORCEROUTE, 1, 0}, false},
      {{0, 4, 0, cmdFORCEROUTE, 1, 0}, false},
      {{7, 1, 0x7E}, false},
      {{6, 3, 0x7E, 1}, false},
      {{6}, false},
  };
  for (const Case& c : cases) {
    aPacket out{};
    EXPECT_EQ(aServerFrame_ToRequest(c.frame.data(), c.frame.size(), &out), c.taken) << testing::PrintToString(c.frame);
  }
}

TEST(ServerFrames, AReplyIsTheModulesAnswerToTheRequestThatWaits) {
  // A reply must match the module address, the command and the option, and the option is compared
  // without UEI_GET. So request option UEI_GET | 9 is answered by option 9, whether the reply
  // carries data or UEI_ERROR.
  const aPacket serial = packet(6, {cmdSYSTEMENTITY, UEI_GET | 9, UEI_HOST});
  EXPECT_TRUE(answers(packet(6, {cmdSYSTEMENTITY, 9, 0, 1, 2, 3, 4}), serial));
  EXPECT_TRUE(answers(packet(6, {cmdSYSTEMENTITY, 9, UEI_ERROR, 5}), serial));
  EXPECT_FALSE(answers(packet(6, {cmdSYSTEMENTITY, 8, 0, 4}), serial)) << "another option";
  EXPECT_FALSE(answers(packet(8, {cmdSYSTEMENTITY, 9, 0, 1}), serial)) << "another module";
  EXPECT_FALSE(answers(packet(6, {0x7E, 9}), serial)) << "another command";
  // An ADDRESS_QUERY request is answered by an empty packet from module 6, not by one that carries
  // data.
  const aPacket query = packet(ADDRESS_QUERY, {});
  EXPECT_TRUE(answers(packet(6, {}), query));
  EXPECT_FALSE(answers(packet(6, {0x7E}), query));
}

}  // namespace
