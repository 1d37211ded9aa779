#include <gtest/gtest.h>

#include "server/address_key.h"
#include "server/rate_limiter.h"
#include "server/windowed_counts.h"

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

// Far more keys than the old table scan coped with (it visited every key on
// every call past 100 000 keys: minutes for this test). Each key keeps its own
// budget, and the keys are forgotten once refilled, whatever their number.
std::string Key(int i) {
  std::string key = std::to_string(i);
  key.insert(key.begin(), 'k');
  return key;
}

TEST(RateLimiter, ManyKeysKeepTheirBudgetsAndExpire) {
  constexpr int kKeys = 150000;
  RateLimiter limiter(2, 60000);
  for (int i = 0; i < kKeys; ++i) {
    std::string key = Key(i);
    ASSERT_TRUE(limiter.Allow(key, i / 10)) << i;
    ASSERT_TRUE(limiter.Allow(key, i / 10)) << i;
  }
  EXPECT_EQ(limiter.TrackedKeys(), static_cast<size_t>(kKeys));
  for (int i = 0; i < kKeys; i += 997) EXPECT_FALSE(limiter.Allow(Key(i), kKeys / 10)) << i;
  // Refilled after one period from each key's last use: the early keys go first.
  limiter.Allow("probe", 60000 + 5000);
  EXPECT_LT(limiter.TrackedKeys(), static_cast<size_t>(kKeys));
  EXPECT_GT(limiter.TrackedKeys(), static_cast<size_t>(kKeys / 2));
  limiter.Allow("probe", 60000 + kKeys / 10 + 60000);
  EXPECT_EQ(limiter.TrackedKeys(), 1u);
}

TEST(RateLimiter, KeyUsedAgainIsKeptUntilItRefilled) {
  RateLimiter limiter(2, 1000);
  EXPECT_TRUE(limiter.Allow("a", 0));
  EXPECT_TRUE(limiter.Allow("a", 400));
  EXPECT_TRUE(limiter.Allow("a", 600));  // the refill of the pauses paid for these
  EXPECT_FALSE(limiter.Allow("a", 600));
  limiter.Allow("b", 900);
  EXPECT_EQ(limiter.TrackedKeys(), 2u) << "a is still being refilled";
  EXPECT_FALSE(limiter.Allow("a", 950));
  limiter.Allow("b", 5000);
  EXPECT_EQ(limiter.TrackedKeys(), 1u);
}

TEST(AddressKey, ClientsAndNetworks) {
  struct Case {
    const char* address;
    const char* client;
    const char* network;
  } cases[] = {
      {"192.0.2.17", "192.0.2.17", "192.0.2.0/24"},
      {"::ffff:192.0.2.17", "192.0.2.17", "192.0.2.0/24"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::ffff", "2001:db8:1:2::/64", "2001:db8:1:2::/64"},
      {"::1", "::/64", "::/64"},
      {"not an address", "not an address", "not an address"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClientKey(c.address), c.client) << c.address;
    EXPECT_EQ(NetworkKey(c.address), c.network) << c.address;
  }
  // Every address of one /64 shares the handshake budget.
  RateLimiter limiter(1, 60000);
  EXPECT_TRUE(limiter.Allow(ClientKey("2001:db8:1:2::1"), 0));
  EXPECT_FALSE(limiter.Allow(ClientKey("2001:db8:1:2:ffff::9"), 0));
  EXPECT_TRUE(limiter.Allow(ClientKey("2001:db8:1:3::1"), 0));
}

TEST(WindowedCounts, SlidingSumsExpireInOrder) {
  WindowedCounts counts(1000);
  counts.Add("a", 1, 0);
  counts.Add("a", 3, 500);
  counts.Add("b", 2, 600);
  EXPECT_EQ(counts.Sum("a", 999), 4);
  EXPECT_EQ(counts.MsUntilBelow("a", 4, 999), 1) << "the first event leaves at 1000";
  EXPECT_EQ(counts.MsUntilBelow("a", 3, 999), 501) << "below 3 only when the second leaves too";
  EXPECT_EQ(counts.MsUntilBelow("a", 5, 999), 0);
  EXPECT_EQ(counts.Sum("a", 1000), 3);
  EXPECT_EQ(counts.Sum("a", 1500), 0);
  EXPECT_EQ(counts.Sum("b", 1500), 2);
  EXPECT_EQ(counts.Keys(), 1u);
  EXPECT_EQ(counts.Sum("b", 1600), 0);
  EXPECT_EQ(counts.Keys(), 0u);
}
