/*
 * Checks ReconnectDelay and its two parts. Certain exact close or error texts give a fixed 300000
 * ms. Otherwise the delay is ReconnectBaseDelay for the attempt count, scaled by a whole-number
 * jitter percentage through ReconnectDelayWithJitter.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "net/signalling.h"

namespace morvanta {
namespace {

// Either of the first two texts can trigger the long wait, and the attempt count then makes no
// difference.
TEST(ReconnectDelay, LongWaitAfterServerRefusals) {
  EXPECT_EQ(ReconnectDelay("replaced", "", 0), 300000u);
  EXPECT_EQ(ReconnectDelay("http 429", "", 7), 300000u);
  EXPECT_EQ(ReconnectDelay("", "partner is offline", 0), 300000u);
  EXPECT_EQ(ReconnectDelay("going away", "x", 3), 300000u);
  // Only the exact texts count.
  EXPECT_LT(ReconnectDelay("Replaced", "", 0), 300000u);
  EXPECT_LT(ReconnectDelay("http 4290", "", 0), 300000u);
  EXPECT_LT(ReconnectDelay("http 500", "", 0), 300000u);
}

TEST(ReconnectDelay, BackoffRangesOverManyDraws) {
  struct Case {
    int count;
    uint32_t low;
    uint32_t high;
  };
  // The base starts at 3000 ms and doubles per attempt, capped at 120000 from attempt 6. Attempt 5
  // therefore gives 96000 ± 20 %, that is 76800 to 115200, and every later attempt gives 96000 to
  // 144000.
  const Case cases[] = {
      {0, 2400, 3600},     {1, 4800, 7200},     {2, 9600, 14400},  {3, 19200, 28800},
      {4, 38400, 57600},   {5, 76800, 115200},  {6, 96000, 144000}, {7, 96000, 144000},
      {10, 96000, 144000}, {11, 96000, 144000}, {1000, 96000, 144000},
  };
  for (const auto& c : cases) {
    uint32_t seenLow = UINT32_MAX;
    uint32_t seenHigh = 0;
    // With 3000 draws, both extreme percentages are all but certain to appear.
    for (int i = 0; i < 3000; ++i) {
      uint32_t d = ReconnectDelay("", "", c.count);
      ASSERT_GE(d, c.low) << "attempt " << c.count;
      ASSERT_LE(d, c.high) << "attempt " << c.count;
      seenLow = std::min(seenLow, d);
      seenHigh = std::max(seenHigh, d);
    }
    // The jitter really spans -20..+20 %: both ends show up over 3000 draws.
    EXPECT_EQ(seenLow, c.low) << "attempt " << c.count;
    EXPECT_EQ(seenHigh, c.high) << "attempt " << c.count;
  }
}

TEST(ReconnectDelay, BaseAndTruncatingArithmetic) {
  // A negative count falls back to the first base of 3000 ms, and INT32_MAX still yields the
  // 120000 cap.
  EXPECT_EQ(ReconnectBaseDelay(-1), 3000u);
  EXPECT_EQ(ReconnectBaseDelay(5), 96000u);
  EXPECT_EQ(ReconnectBaseDelay(6), 120000u);
  EXPECT_EQ(ReconnectBaseDelay(INT32_MAX), 120000u);
  // Jitter is a whole percentage: 3000 at -20 gives 2400, and 120000 at +20 gives 144000.
  EXPECT_EQ(ReconnectDelayWithJitter(3000, -20), 2400u);
  EXPECT_EQ(ReconnectDelayWithJitter(120000, 20), 144000u);
  EXPECT_EQ(ReconnectDelayWithJitter(3001, 1), 3031u);  // 303101 / 100, truncated
}

}  // namespace
}  // namespace morvanta
