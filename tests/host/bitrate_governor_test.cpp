// The bit-rate governor on a clock that jumps and a modelled link: when it
// drops, lowers and raises, and that its limits are in time as well as bytes.
#include "host/bitrate_governor.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "stream_fakes.h"

namespace morvanta::test {
namespace {

constexpr int64_t kMs = 1000;
constexpr int64_t kS = 1000 * kMs;

// Before any drain rate was measured, the byte limits decide alone (a fast
// link whose backlog never lasts).
TEST(BitrateGovernor, ByteLimitsWithoutAMeasuredLink) {
  struct Case {
    const char* name;
    uint64_t buffered;
    bool idleRefresh;
    int64_t afterStart;
    GovernorAction action;
    int32_t bitrate;
  };
  const Case cases[] = {
      {"empty, too soon to raise", 0, false, 2 * kS, GovernorAction::Send, kStartBitrate},
      {"empty, 2 s passed: +10 %", 0, false, 2 * kS + 1, GovernorAction::Send, 8800000},
      {"below the quiet limit", 199999, false, 3 * kS, GovernorAction::Send, 8800000},
      {"between the limits: neither", 1500000, false, 3 * kS, GovernorAction::Send, kStartBitrate},
      {"an idle refresh waits for a quiet channel", 200001, true, 3 * kS, GovernorAction::SkipRefresh,
       kStartBitrate},
      {"congested: drop and -20 %", 1500001, false, 3 * kS, GovernorAction::Drop, 6400000},
      {"congested idle refresh is only skipped", 1500001, true, 3 * kS, GovernorAction::SkipRefresh,
       kStartBitrate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    BitrateGovernor g(clock);
    g.Start(kStartBitrate, kMaxBitrate);
    clock.now += c.afterStart;
    g.Observe(c.buffered);
    const GovernorDecision d = g.Decide(c.idleRefresh);
    EXPECT_EQ(d.action, c.action);
    EXPECT_EQ(g.Bitrate(), c.bitrate);
    EXPECT_EQ(d.rateChanged, c.bitrate != kStartBitrate);
  }
}

TEST(BitrateGovernor, RateStaysWithinItsFloorAndCeiling) {
  FakeClock clock;
  BitrateGovernor g(clock);
  g.Start(600000, kMaxBitrate);
  g.Observe(2000000);
  EXPECT_EQ(g.Decide(false).action, GovernorAction::Drop);
  EXPECT_EQ(g.Bitrate(), kMinBitrate);
  EXPECT_FALSE(g.Decide(false).rateChanged) << "at the floor nothing changes";

  g.Start(15000000, kMaxBitrate);
  clock.now += 3 * kS;
  g.Observe(0);
  EXPECT_TRUE(g.Decide(false).rateChanged);
  EXPECT_EQ(g.Bitrate(), kMaxBitrate);
  clock.now += 3 * kS;
  EXPECT_FALSE(g.Decide(false).rateChanged);
}

// A link carrying `rate` bytes per second behind a queue, fed one frame a tick.
struct Link {
  FakeClock clock;
  BitrateGovernor governor{clock};
  uint64_t rate;
  uint64_t queued = 0;
  explicit Link(uint64_t bytesPerSecond) : rate(bytesPerSecond) {
    governor.Start(kStartBitrate, kMaxBitrate);
  }
  // One tick: time passes, the governor looks, and the frame goes if allowed.
  GovernorAction Tick(uint64_t frameBytes) {
    clock.now += kFrameIntervalUs;
    queued -= std::min<uint64_t>(queued, rate * kFrameIntervalUs / kS);
    governor.Observe(queued);
    const GovernorDecision d = governor.Decide(false);
    if (d.action == GovernorAction::Send) {
      queued += frameBytes;
      governor.Sent(frameBytes);
    }
    return d.action;
  }
};

TEST(BitrateGovernor, MeasuresTheDrainRateWhileTheLinkIsBusyAndLimitsTheQueueInTime) {
  struct Case {
    const char* name;
    uint64_t rate;        // bytes per second
    uint64_t frameBytes;  // every tick
  };
  const Case cases[] = {
      {"300 kbit/s, the bad profile", 37500, 4000},
      {"2 Mbit/s", 250000, 20000},
      {"10 Mbit/s with 40 KB frames", 1250000, 40000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Link link(c.rate);
    int64_t longestQueue = 0;
    int drops = 0;
    for (int tick = 0; tick < 10 * 60; ++tick) {
      if (link.Tick(c.frameBytes) == GovernorAction::Drop) ++drops;
      if (tick > 60)
        longestQueue = std::max<int64_t>(longestQueue, static_cast<int64_t>(link.queued * kS / c.rate));
    }
    // Far below the 1.5 MB byte limit; within a frame of the time limit.
    EXPECT_LE(longestQueue, 200 * kMs + static_cast<int64_t>(c.frameBytes * kS / c.rate));
    EXPECT_GT(drops, 0);
    EXPECT_NEAR(static_cast<double>(link.governor.DrainRate()), static_cast<double>(c.rate), 0.2 * c.rate);
    EXPECT_LT(link.governor.Bitrate(), kStartBitrate);
  }
}

TEST(BitrateGovernor, StalledLinkReadsAsCongestedAndAFasterOneIsFollowed) {
  Link link(0);
  link.queued = 100000;  // below every byte limit
  link.governor.Sent(100000);
  GovernorAction last = GovernorAction::Send;
  for (int tick = 0; tick < 12; ++tick) last = link.Tick(1000);
  EXPECT_EQ(last, GovernorAction::Drop) << "nothing left for 200 ms: the queue never drains";

  // The link comes back fast: the backlog goes in one tick and the estimate
  // follows, so the time limits no longer hold frames back.
  link.rate = 10000000;
  for (int tick = 0; tick < 5; ++tick) last = link.Tick(1000);
  EXPECT_EQ(last, GovernorAction::Send);
  EXPECT_GE(link.governor.DrainRate(), 100000 * kS / kFrameIntervalUs / 2);
}

TEST(BitrateGovernor, StillMustFitTheMeasuredLink) {
  struct Case {
    const char* name;
    uint64_t linkRate;  // 0: never measured
    uint64_t stillBytes;
    bool fits;
  };
  const Case cases[] = {
      {"no measurement: sent", 0, 5000000, true},
      {"40 KB/s, 30 KB", 40000, 30000, true},
      {"40 KB/s, 100 KB would hold the link for 2.5 s", 40000, 100000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Link link(c.linkRate);
    if (c.linkRate) {
      for (int tick = 0; tick < 120; ++tick) link.Tick(c.linkRate / 30);  // twice what the link carries
    }
    EXPECT_EQ(link.governor.StillFits(c.stillBytes), c.fits);
  }
}

}  // namespace
}  // namespace morvanta::test
