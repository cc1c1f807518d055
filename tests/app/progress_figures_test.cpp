/*
 * Checks the three text forms against fixed cases. BytesText moves to the next unit at each 1024
 * and shows one decimal above bytes. RateText shows KB/s below 1 MB/s. TimeLeftText divides the
 * remaining bytes by the rate and rounds up to whole seconds, showing --:-- when the rate is
 * unusable or the answer passes 99:59:59.
 */
#include "app/ProgressFigures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

TEST(ProgressFigures, SizesRatesAndTimeLeft) {
  struct Sized {
    uint64_t bytes;
    const char* text;
  };
  // 1048575 bytes is 1023.999 KB: it rounds to 1024.0 but stays in KB, since MB starts at 1048576.
  for (const Sized& c : {Sized{0, "0 B"}, Sized{1023, "1023 B"}, Sized{1024, "1.0 KB"}, Sized{1536, "1.5 KB"},
                         Sized{1048575, "1024.0 KB"}, Sized{1048576, "1.0 MB"}, Sized{3u << 30, "3.0 GB"}})
    EXPECT_EQ(BytesText(c.bytes), c.text) << c.bytes;

  struct Rated {
    double perSecond;
    const char* text;
  };
  for (const Rated& c : {Rated{0.0, "0.0 KB/s"}, Rated{512.0, "0.5 KB/s"}, Rated{12800.0, "12.5 KB/s"},
                         Rated{1048576.0, "1.0 MB/s"}, Rated{2.5 * 1048576.0, "2.5 MB/s"}})
    EXPECT_EQ(RateText(c.perSecond), c.text) << c.perSecond;

  struct Left {
    uint64_t bytes;
    double perSecond;
    const char* text;
  };
  // 100 bytes at 1000 B/s take 0.1 s, shown as 0:01. 360000 bytes at 1 B/s are 100 hours, past
  // 99:59:59, so they show --:--.
  const Left lefts[] = {
      {0, 0.0, "0:00"},          // done, whatever the rate
      {100, 0.0, "--:--"},       // no rate yet
      {100, NAN, "--:--"},       //
      {100, 1000.0, "0:01"},     // a part of a second counts as one
      {7000, 1000.0, "0:07"},    //
      {60000, 1000.0, "1:00"},   //
      {725000, 1000.0, "12:05"},  //
      {3723000, 1000.0, "1:02:03"},
      {359999, 1.0, "99:59:59"},
      {360000, 1.0, "--:--"},  // beyond what is worth waiting for
  };
  for (const Left& c : lefts) EXPECT_EQ(TimeLeftText(c.bytes, c.perSecond), c.text) << c.bytes << " " << c.perSecond;
}
