#include <gtest/gtest.h>

#include "server/rate_limiter.h"

using namespace morvanta::server;

TEST(RateLimiter, BurstThenEvenRefillPerKey) {
  RateLimiter limiter(3, 60000);  // three per minute
  int64_t t = 1000;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.Allow("10.0.0.1", t)) << i;
  EXPECT_FALSE(limiter.Allow("10.0.0.1", t));
  EXPECT_TRUE(limiter.Allow("10.0.0.2", t)) << "other addresses have their own budget";
  EXPECT_FALSE(limiter.Allow("10.0.0.1", t + 19999));
  EXPECT_TRUE(limiter.Allow("10.0.0.1", t + 20000)) << "one token back after a third of the period";
  EXPECT_FALSE(limiter.Allow("10.0.0.1", t + 20001));
  // A long pause refills to the burst size, not beyond.
  t += 10 * 60000;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.Allow("10.0.0.1", t));
  EXPECT_FALSE(limiter.Allow("10.0.0.1", t));
}

TEST(RateLimiter, ForgetsAddressesThatRefilled) {
  RateLimiter limiter(2, 1000);
  for (int i = 0; i < 1000; ++i) limiter.Allow("addr" + std::to_string(i), 0);
  EXPECT_EQ(limiter.TrackedKeys(), 1000u);
  limiter.Allow("late", 120000);
  EXPECT_EQ(limiter.TrackedKeys(), 1u);
}
