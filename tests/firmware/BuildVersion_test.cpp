// The order in which builds are listed, and the version texts it rests on.
#include "firmware/BuildVersion.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

TEST(SortBuildsByVersion, OrdersNewestFirstAndInvalidVersionsLast) {
  using Sorted = std::vector<std::pair<std::string, std::string>>;
  // Parts compare as numbers, not text: 2.10.0 comes before 2.9.0.
  EXPECT_EQ(SortBuildsByVersion({{"1", "2.9.0"}, {"2", "2.10.0"}, {"3", "1.99.99"}}),
            (Sorted{{"2", "2.10.0"}, {"1", "2.9.0"}, {"3", "1.99.99"}}));
  // Empty, non-numeric, two-part and four-part versions all sort after the valid ones, and keep
  // the order of their build keys.
  EXPECT_EQ(SortBuildsByVersion(
                {{"1", ""}, {"2", "1.0.0"}, {"3", "x.1.2"}, {"4", "1.2"}, {"5", "3.0.0"}, {"6", "1.2.3.4"}}),
            (Sorted{{"5", "3.0.0"}, {"2", "1.0.0"}, {"1", ""}, {"3", "x.1.2"}, {"4", "1.2"}, {"6", "1.2.3.4"}}));
  // Parts are kept modulo 256, as a module stores them: 2.11.256 is 2.11.0.
  EXPECT_EQ(SortBuildsByVersion({{"1", "2.11.0"}, {"2", "2.11.256"}, {"3", "2.11.1"}}),
            (Sorted{{"3", "2.11.1"}, {"1", "2.11.0"}, {"2", "2.11.256"}}));
  EXPECT_TRUE(SortBuildsByVersion({}).empty());
}

TEST(SortBuildsByVersion, StaysWellDefinedWithManyInvalidVersions) {
  std::map<std::string, std::string> builds;
  // Every third build gets "bad"; the valid minors cycle through 0 to 16, so many builds share a
  // version.
  for (int i = 0; i < 200; ++i)
    builds[std::to_string(1000 + i)] = i % 3 == 0 ? "bad" : "1." + std::to_string(i % 17) + ".0";
  const auto sorted = SortBuildsByVersion(builds);
  ASSERT_EQ(sorted.size(), builds.size());
  bool invalidSeen = false;
  // Starts above the largest minor, 16, so the first comparison always passes.
  int previousMinor = 1000;
  for (const auto& [build, version] : sorted) {
    if (version == "bad") {
      invalidSeen = true;
      continue;
    }
    // Once an invalid version has been seen, any later valid one fails the test.
    EXPECT_FALSE(invalidSeen) << "a valid version after an invalid one: " << build;
    // substr(2) skips "1.", and stoi stops at the next dot, so "1.12.0" gives 12.
    const int minor = std::stoi(version.substr(2));
    EXPECT_LE(minor, previousMinor);
    previousMinor = minor;
  }
}

TEST(SplitWrenfieldVersion, GivesThreePartsOrNone) {
  using Parts = std::vector<std::string>;
  EXPECT_EQ(SplitWrenfieldVersion("2.11.2"), (Parts{"2", "11", "2"}));
  // Empty parts are still parts: only the count of dots decides, and whether each part is a number
  // is judged elsewhere.
  EXPECT_EQ(SplitWrenfieldVersion("a..b"), (Parts{"a", "", "b"}));
  for (const char* text : {"", "2", "2.11", "2.11.2.1", "..."})
    EXPECT_TRUE(SplitWrenfieldVersion(text).empty()) << text;
}

}  // namespace
