/*
 * Drives the wrong-password throttle through a table of cases. Each case builds a fresh in-memory
 * store and throttle with small limits and may first trust one partner. It then replays failed
 * attempts against one host at given times and asks how long one asker must wait. Failures count
 * against the asker's ID, its network and the host, and a young identity weighs more. In the
 * expected values, a wait lasts until the failure that keeps a limit reached leaves the sliding
 * window. A second query against another host checks that no count carries across hosts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/hub_store.h"
#include "server/wrong_password_throttle.h"

using namespace morvanta::server;

namespace {

// Length of the sliding window; a failure at 0 no longer counts at 60000, which is why asking at
// kWindowMs gives no wait.
constexpr int64_t kWindowMs = 60000;
const std::string kHost = "111111111";

// Small limits so that each rule shows within a few events.
WrongPasswordRules Rules() {
  WrongPasswordRules r;
  r.perViewer = 2;
  r.perNetwork = 4;
  r.perHost = 6;
  // A young identity's failure adds 3 points instead of 1, so one young and one old failure on the
  // same network reach perNetwork 4.
  r.youngWeight = 3;
  r.trustSeconds = 3600;
  return r;
}

// kOld, kYoung and kPartner share one network, so their failures add up on one network count. In
// the cases that ask about kOldOtherNet, kYoungOtherNet or kClean, no failure comes from that
// asker's network.
const PasswordAsker kOld{"200000001", "192.0.2.0/24", false};
const PasswordAsker kOldOtherNet{"200000002", "198.51.100.0/24", false};
const PasswordAsker kYoung{"900000001", "192.0.2.0/24", true};
const PasswordAsker kYoungOtherNet{"900000002", "198.51.100.0/24", true};
const PasswordAsker kPartner{"300000001", "192.0.2.0/24", false};
const PasswordAsker kClean{"400000001", "203.0.113.0/24", false};

// A wrong password of `asker` against kHost at `atMs` (ms into the window).
struct Failure {
  PasswordAsker asker;
  int64_t atMs = 0;
};

// Failures, optionally a trusted partner, then one asker's wait at `askMs`.
struct Case {
  const char* what;
  std::vector<Failure> failures;
  bool partnerTrusted = false;
  PasswordAsker asker;
  int64_t askMs;
  int64_t expectedWaitMs;
};

// Carries both the ms offset and a whole-second clock built from it, e.g. At(30000) is the base
// plus 30 seconds; trust is recorded in these seconds.
HubTime At(int64_t ms) {
  return HubTime{ms, 1'800'000'000 + ms / 1000};
}

// n identical failures of one asker at one moment.
std::vector<Failure> Times(const PasswordAsker& a, int n, int64_t atMs = 0) {
  return std::vector<Failure>(n, {a, atMs});
}

std::vector<Failure> Join(std::vector<Failure> a, const std::vector<Failure>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Six clean viewers from six networks: the host at its stranger limit (6 points).
std::vector<Failure> HostAtLimit() {
  std::vector<Failure> f;
  for (int i = 0; i < 6; ++i)
    f.push_back({{"5000000" + std::to_string(10 + i), "100.64." + std::to_string(i) + ".0/24", false}, 0});
  return f;
}

TEST(WrongPasswordThrottle, SlowDownTable) {
  const Case cases[] = {
      {"nothing failed", {}, false, kOld, 0, 0},
      {"one short of the viewer limit", Times(kOld, 1), false, kOld, 1000, 0},
      {"at the viewer limit: wait until the oldest failure leaves the window", Times(kOld, 2), false, kOld,
       1000, kWindowMs - 1000},
      {"the wait ends with the window", Times(kOld, 2), false, kOld, kWindowMs, 0},
      {"the first failure to leave the window ends the wait", Join(Times(kOld, 1, 0), Times(kOld, 1, 20000)),
       false, kOld, 30000, kWindowMs - 30000},
      {"another viewer's failures below the network limit", Times(kOld, 1), false, kYoung, 0, 0},
      {"a young identity weighs three: with one more point its network is at its limit",
       Join(Times(kYoung, 1), Times(kOld, 1)), false, kPartner, 1000, kWindowMs - 1000},
      {"the network limit does not reach other networks", Join(Times(kYoung, 1), Times(kOld, 1)), false,
       kOldOtherNet, 1000, 0},
      {"host at its limit: a young identity is refused", HostAtLimit(), false, kYoungOtherNet, 1000,
       kWindowMs - 1000},
      {"host at its limit: a viewer whose network failed is refused", Join(HostAtLimit(), Times(kOld, 1)),
       false, kPartner, 1000, kWindowMs - 1000},
      {"host at its limit: a clean viewer still tries", HostAtLimit(), false, kClean, 1000, 0},
      {"host at twice its limit: no stranger", Join(HostAtLimit(), HostAtLimit()), false, kClean, 1000,
       kWindowMs - 1000},
      {"a trusted partner ignores the host and network counts",
       Join(Join(HostAtLimit(), HostAtLimit()), Times(kYoung, 2)), true, kPartner, 1000, 0},
      {"a trusted partner still meets its own ID's limit", Times(kPartner, 2), true, kPartner, 1000,
       kWindowMs - 1000},
  };
  for (const Case& c : cases) {
    // A new store per case keeps one case's counts out of the next.
    LocalHubStore store(kWindowMs);
    WrongPasswordThrottle throttle(Rules(), store);
    // Trust is granted at time zero, before any failure is replayed.
    if (c.partnerTrusted) store.Trust(kPartner.id, kHost, At(0).unixSec);
    for (const Failure& f : c.failures) throttle.RecordWrongPassword(f.asker, kHost, At(f.atMs));
    EXPECT_EQ(throttle.BlockedForMs(c.asker, kHost, At(c.askMs)), c.expectedWaitMs) << c.what;
    // Every failure targeted kHost, so the same asker against any other host must not wait.
    EXPECT_EQ(throttle.BlockedForMs(c.asker, "999999999", At(c.askMs)), 0) << c.what << " (another host)";
  }
}

}  // namespace
