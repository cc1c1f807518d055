// The link server's stream table: holds per client, the module told to stop a
// key only when its last holder lets go, clients that leave, and its bounds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/aServerSubscriptions.h"

namespace {

// Both a and b hold 0x06030C00, so remove tells the module to stop it only when b, its last
// holder, lets go.
TEST(ServerSubscriptions, AKeyEndsForTheModuleOnlyWithItsLastHolder) {
  ServerSubscriptions table;
  ASSERT_TRUE(table.add("a", 0x06030C00));
  ASSERT_TRUE(table.add("b", 0x06030C00));
  ASSERT_TRUE(table.add("b", 0x06030D00));
  EXPECT_FALSE(table.remove("a", 0x06030C00)) << "b still holds it";
  EXPECT_EQ(table.clients(), std::vector<std::string>{"b"}) << "a client without keys leaves the table";
  EXPECT_TRUE(table.remove("b", 0x06030C00));
  EXPECT_TRUE(table.remove("c", 0x01020304)) << "a key nobody holds may always be stopped";
  ASSERT_TRUE(table.add("a", 0x06030D00));
  // a took 0x06030D00 again just above, so b leaving frees nothing, and a leaving afterwards
  // returns that key.
  EXPECT_EQ(table.leave("b"), std::vector<uint32_t>{}) << "a holds the key b leaves";
  EXPECT_EQ(table.leave("a"), std::vector<uint32_t>{0x06030D00});
  EXPECT_EQ(table.size(), 0u);
}

// A 0xFF byte in a key matches any byte, and key 0 matches every stream.
TEST(ServerSubscriptions, AClientWantsTheStreamsItsKeysCover) {
  ServerSubscriptions table;
  ASSERT_TRUE(table.add("a", 0x06030C00));
  ASSERT_TRUE(table.add("b", 0x0603FFFF));
  ASSERT_TRUE(table.add("c", 0));
  EXPECT_TRUE(table.wants("a", 0x06030C00));
  EXPECT_FALSE(table.wants("a", 0x06030C01));
  EXPECT_FALSE(table.wants("a", 0x08030C00)) << "another module's";
  // 0x0603FFFF fixes only the first two bytes, so 0x06031F05 matches while 0x06040C00 differs in
  // the second.
  EXPECT_TRUE(table.wants("b", 0x06031F05)) << "0xFF stands for any";
  EXPECT_FALSE(table.wants("b", 0x06040C00));
  EXPECT_TRUE(table.wants("c", 0x0A010203)) << "the key that names no stream holds them all";
  EXPECT_FALSE(table.wants("d", 0x06030C00)) << "no keys, no samples";
}

TEST(ServerSubscriptions, TheTableIsBounded) {
  ServerSubscriptions table;
  // Fills every client slot, so the next new client is refused.
  for (size_t i = 0; i < ServerSubscriptions::kMaxClients; ++i) ASSERT_TRUE(table.add(std::to_string(i), 1));
  EXPECT_FALSE(table.add("one too many", 1));
  // Client "0" already holds key 1, so keys 2 through kMaxKeysPerClient bring it exactly to its
  // limit.
  for (uint32_t key = 2; key <= ServerSubscriptions::kMaxKeysPerClient; ++key) ASSERT_TRUE(table.add("0", key));
  EXPECT_FALSE(table.add("0", 0xFFFF));
  EXPECT_TRUE(table.add("0", 1)) << "a key it holds is no new entry";
}

}  // namespace
