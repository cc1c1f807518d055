#include "app/TransferLine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;
const TransferLine::Clock::time_point t0{};

}  // namespace

TEST(TransferLine, ShowsBytesRateTimeLeftAndABarThatFitsTheWidth) {
  TransferLine line;
  line.arm(t0);
  ASSERT_TRUE(line.report("firmware", 40960, 102400, t0 + 2s));
  // 40 KB in the 2 s since the stage was announced: 20 KB/s, 60 KB to go.
  const std::string figures = "firmware  40.0 KB of 100.0 KB  20.0 KB/s  0:03 left";
  EXPECT_EQ(line.text(79, t0 + 2s), figures + "  [=====>         ] ( 40% ) ");
  EXPECT_EQ(line.text(79, t0 + 2s).size(), 79u);
  // Too narrow for a bar: the figures and the percentage stay.
  EXPECT_EQ(line.text(figures.size() + 12, t0 + 2s), figures + " ( 40% ) ");

  ASSERT_TRUE(line.report("firmware", 102400, 102400, t0 + 5s));
  EXPECT_EQ(line.text(79, t0 + 5s),
            "firmware  100.0 KB of 100.0 KB  20.0 KB/s  0:00 left  [=============>] (100% ) ");
}

TEST(TransferLine, RedrawsAtMostTenTimesASecondButAlwaysTheEnd) {
  TransferLine line;
  // Not armed: the clock starts at the first figures, which have no rate yet.
  ASSERT_TRUE(line.report("loader", 100, 1000, t0));
  EXPECT_EQ(line.text(79, t0).substr(0, 51), "loader    100 B of 1000 B  --.- KB/s  --:-- left  [");
  line.drawn(t0);
  EXPECT_FALSE(line.report("loader", 200, 1000, t0 + 50ms));
  EXPECT_TRUE(line.report("loader", 300, 1000, t0 + 100ms));
  line.drawn(t0 + 100ms);
  EXPECT_TRUE(line.report("loader", 1000, 1000, t0 + 120ms)) << "the end is drawn";
  line.drawn(t0 + 120ms);
  EXPECT_TRUE(line.report("firmware", 10, 1000, t0 + 130ms)) << "so is a new stage";
  line.drawn(t0 + 130ms);
  line.wiped();
  EXPECT_TRUE(line.report("firmware", 20, 1000, t0 + 140ms)) << "and a line no longer on screen";
  EXPECT_FALSE(line.report("firmware", 20, 0, t0 + 300ms)) << "a transfer of no known size draws nothing";
}

TEST(TransferLine, AFinishedStageThatLeftTheScreenStartsAfresh) {
  TransferLine line;
  line.arm(t0);
  line.report("download", 1000, 1000, t0 + 1s);
  line.drawn(t0 + 1s);
  EXPECT_TRUE(line.finished());
  line.wiped();
  EXPECT_FALSE(line.shown());
  // The same stage and size again: a new download, its clock from its own start.
  line.arm(t0 + 10s);
  line.report("download", 500, 1000, t0 + 11s);
  EXPECT_NE(line.text(79, t0 + 11s).find("0.5 KB/s"), std::string::npos) << line.text(79, t0 + 11s);
}
