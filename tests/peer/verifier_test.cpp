// The verifier alone: the polling timer the processes use, and which
// fingerprint is whose.
#include "peer/verifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "link_harness.h"

namespace morvanta {
namespace {

using namespace std::chrono_literals;
using testing::FakePeerConnection;
using testing::WaitFor;

TEST(PollingVerifyTimer, ExpiresOnceWhenNeverSettled) {
  // The counters sit behind shared_ptr copies held by the callbacks, so the callbacks own what
  // they touch.
  auto timer = MakePollingVerifyTimer();
  auto expired = std::make_shared<std::atomic<int>>(0);
  auto asked = std::make_shared<std::atomic<int>>(0);
  timer->Start(
      250ms, [asked] { return ++*asked, false; }, [expired] { ++*expired; });
  ASSERT_TRUE(WaitFor([&] { return expired->load() == 1; }, 5000ms));
  // Asked in slices while it waited, and once more before expiring.
  EXPECT_GE(asked->load(), 3);
  // Waiting 150 ms longer shows the time-out fires only once.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(expired->load(), 1);
}

TEST(PollingVerifyTimer, DoesNothingOnceSettled) {
  auto timer = MakePollingVerifyTimer();
  auto settled = std::make_shared<std::atomic<bool>>(false);
  auto expired = std::make_shared<std::atomic<int>>(0);
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  // Settled turns true at 120 ms of a 300 ms limit; stopped marks the first poll that saw it.
  timer->Start(
      300ms,
      [settled, stopped] {
        if (settled->load()) stopped->store(true);
        return settled->load();
      },
      [expired] { ++*expired; });
  std::this_thread::sleep_for(120ms);
  settled->store(true);
  ASSERT_TRUE(WaitFor([&] { return stopped->load(); }, 5000ms));
  // 400 ms more runs well past the 300 ms limit, and still nothing expires.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(expired->load(), 0);
}

TEST(Verifier, FingerprintsAreAssignedByRole) {
  FakePeerConnection pc;
  pc.local = rtc::Description{"answer", "v=0\r\ns=-\r\na=fingerprint:sha-256 aa:01\r\n"};
  pc.remote = rtc::Description{"offer", "v=0\r\ns=-\r\na=fingerprint:sha-256 bb:02\r\n"};
  // For the host the local description is its own and the remote one the viewer's; for the viewer
  // it is the reverse, and either way the text is upper-cased.
  const auto host = FingerprintsOf(Role::Host, &pc);
  EXPECT_EQ(host.host, "SHA-256 AA:01");
  EXPECT_EQ(host.viewer, "SHA-256 BB:02");
  const auto viewer = FingerprintsOf(Role::Viewer, &pc);
  EXPECT_EQ(viewer.host, "SHA-256 BB:02");
  EXPECT_EQ(viewer.viewer, "SHA-256 AA:01");
  // Without a peer connection both fingerprints are empty.
  const auto none = FingerprintsOf(Role::Host, nullptr);
  EXPECT_TRUE(none.host.empty() && none.viewer.empty());
}

TEST(Verifier, EachSideAcceptsOnlyThePartnersProof) {
  const std::array<uint8_t, 32> key{};
  auto timer = std::make_shared<testing::ManualTimer>();
  E2eContext hostContext, viewerContext;
  Verifier host(Role::Host, ProofPurpose::Control, hostContext, timer, kVerifyTimeout),
      viewer(Role::Viewer, ProofPurpose::Control, viewerContext, timer, kVerifyTimeout);
  // Same key and nonces on both sides, so each can check the other's MAC.
  ASSERT_TRUE(host.Context().Set(key, "00", "11"));
  ASSERT_TRUE(viewer.Context().Set(key, "00", "11"));
  const SessionFingerprints fp{"SHA-256 AA", "SHA-256 BB"};
  const std::string hostProof = host.OwnProof(fp), viewerProof = viewer.OwnProof(fp);
  ASSERT_EQ(hostProof.substr(0, 5), "auth:");
  // CheckPartnerProof takes the MAC without the "auth:" prefix, hence substr(5).
  EXPECT_TRUE(host.CheckPartnerProof(fp, viewerProof.substr(5)));
  EXPECT_TRUE(viewer.CheckPartnerProof(fp, hostProof.substr(5)));
  EXPECT_FALSE(host.CheckPartnerProof(fp, hostProof.substr(5)));  // reflected
  // A missing or changed viewer fingerprint makes the same viewer MAC fail.
  EXPECT_FALSE(host.CheckPartnerProof({"SHA-256 AA", ""}, viewerProof.substr(5)));
  EXPECT_FALSE(host.CheckPartnerProof({"SHA-256 AA", "SHA-256 BC"}, viewerProof.substr(5)));

  host.Context().Wipe();
  // A wiped context gives no proof to send.
  EXPECT_EQ(host.OwnProof(fp), "");
}

// The purpose names the MAC and the flag: a proof of one channel is no proof
// of the other, and verifying one leaves the other's flag alone.
TEST(Verifier, ThePurposeSeparatesTheChannelsProofs) {
  const std::array<uint8_t, 32> key{};
  E2eContext hostContext, viewerContext;
  ASSERT_TRUE(hostContext.Set(key, "00", "11"));
  ASSERT_TRUE(viewerContext.Set(key, "00", "11"));
  // These verifiers are built without a timer or limit.
  Verifier hostControl(Role::Host, ProofPurpose::Control, hostContext);
  Verifier hostFiles(Role::Host, ProofPurpose::Files, hostContext);
  Verifier viewerFiles(Role::Viewer, ProofPurpose::Files, viewerContext);
  const SessionFingerprints fp{"SHA-256 AA", "SHA-256 BB"};
  EXPECT_EQ(PurposeText(ProofPurpose::Control), "ctl");
  EXPECT_EQ(PurposeText(ProofPurpose::Files), "files");
  EXPECT_EQ(viewerFiles.OwnMac(fp), viewerContext.ChannelMac("files", "viewer", fp.host, fp.viewer));
  EXPECT_EQ(hostControl.OwnProof(fp), "auth:" + hostContext.ChannelMac("ctl", "host", fp.host, fp.viewer));
  // The files verifier accepts the viewer's files MAC; the control verifier refuses it because the
  // purpose text differs.
  EXPECT_TRUE(hostFiles.CheckPartnerProof(fp, viewerFiles.OwnMac(fp)));
  EXPECT_FALSE(hostControl.CheckPartnerProof(fp, viewerFiles.OwnMac(fp)));

  // Files verification sets filesVerified only; peerVerified belongs to the control purpose.
  hostFiles.SetVerified(true);
  EXPECT_TRUE(hostContext.filesVerified);
  EXPECT_FALSE(hostControl.Verified());
  hostControl.SetVerified(true);
  EXPECT_TRUE(hostContext.peerVerified);
}

}  // namespace
}  // namespace morvanta
