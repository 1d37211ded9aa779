// The verification over the control channel between a host and a viewer link
// on fake connections: proofs cross, mismatches and the time-out end the
// session.
#include <gtest/gtest.h>

#include <array>
#include <barrier>
#include <chrono>
#include <numeric>
#include <thread>

#include "link_harness.h"
#include "peer/session_link.h"
#include "support/log_capture.h"

namespace morvanta {
namespace {

using namespace std::chrono_literals;
using testing::FakeDataChannel;
using testing::LinkUnderTest;
using testing::WaitFor;
using testing::CapturedLog;

// Same nonces as the crypto vectors, so with Key(0) on both sides the shown safety code is 595
// 388.
constexpr char kNh[] = "00112233445566778899aabbccddeeff";
constexpr char kNv[] = "ffeeddccbbaa99887766554433221100";

// Minimal SDP holding one fingerprint attribute, enough for the fingerprint parser to find it.
std::string Sdp(const char* fingerprint) {
  return std::string("v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\na=fingerprint:") + fingerprint + "\r\n";
}

// Bytes seed, seed+1, ..., seed+31; Key(0) equals the counting key of the crypto tests.
std::array<uint8_t, 32> Key(uint8_t seed) {
  std::array<uint8_t, 32> key{};
  std::iota(key.begin(), key.end(), seed);
  return key;
}

// A host and a viewer link whose control channels are wired by hand.
struct Session {
  Session() : host(Role::Host), viewer(Role::Viewer) {
    host.link->CreateSessionPeer(Json::array(), false);
    viewer.link->CreateSessionPeer(Json::array(), false);
    // The viewer's link creates the control channel itself; the host only gets one through the
    // data-channel event, fired by hand here.
    viewerControl = viewer.Pc()->Created("control");
    hostControl = std::make_shared<FakeDataChannel>("control");
    host.Pc()->FireDataChannel(hostControl);
    // What each side sees of the certificates; the man in the middle changes this.
    SetDescriptions("sha-256 AA:01", "sha-256 BB:02", "sha-256 AA:01", "sha-256 BB:02");
  }

  // Mind the order: the viewer's remote fingerprint comes before its local one. The viewer holds
  // the offer and the host the answer, and by default each side's local fingerprint equals the
  // other's remote one.
  void SetDescriptions(const char* hostLocal, const char* hostRemote, const char* viewerRemote,
                       const char* viewerLocal) {
    host.Pc()->local = rtc::Description{"answer", Sdp(hostLocal)};
    host.Pc()->remote = rtc::Description{"offer", Sdp(hostRemote)};
    viewer.Pc()->local = rtc::Description{"offer", Sdp(viewerLocal)};
    viewer.Pc()->remote = rtc::Description{"answer", Sdp(viewerRemote)};
  }

  void SetKeys(uint8_t hostSeed, uint8_t viewerSeed) {
    auto hk = Key(hostSeed), vk = Key(viewerSeed);
    // Equal seeds give equal keys; a different viewer seed stands for a different password.
    ASSERT_TRUE(host.link->SetE2eContext(hk, kNh, kNv));
    ASSERT_TRUE(viewer.link->SetE2eContext(vk, kNh, kNv));
  }

  void OpenControls() {
    viewerControl->Open();
    hostControl->Open();
  }

  // Delivers every text one side sent so far to the other side.
  void Cross() {
    // Viewer texts go first; since SentTexts keeps everything sent so far, a second Cross would
    // deliver the same texts again.
    for (const auto& text : viewerControl->SentTexts()) hostControl->Deliver(text, false);
    for (const auto& text : hostControl->SentTexts()) viewerControl->Deliver(text, false);
  }

  // The first text on each control channel is its proof, sent as soon as the channel opens.
  std::string HostProof() const { return hostControl->SentTexts().at(0); }
  std::string ViewerProof() const { return viewerControl->SentTexts().at(0); }

  LinkUnderTest host;
  LinkUnderTest viewer;
  std::shared_ptr<FakeDataChannel> hostControl;
  std::shared_ptr<FakeDataChannel> viewerControl;
};

TEST(Verification, ProofsCrossAndBothSidesShowTheSameCode) {
  Session s;
  s.SetKeys(0, 0);
  EXPECT_EQ(CapturedLog([&] { s.OpenControls(); }), "[dc] control open\n[dc] control open\n");
  ASSERT_EQ(s.HostProof().substr(0, 5), "auth:");
  // "auth:" followed by 64 hex characters, a 32-byte MAC.
  ASSERT_EQ(s.HostProof().size(), 5u + 64u);
  // The role enters the MAC, so the two sides' proofs differ even under the same key.
  EXPECT_NE(s.HostProof(), s.ViewerProof());

  const std::string log = CapturedLog([&] { s.Cross(); });
  const std::string verified = "[e2e] peer verified (password + DTLS fingerprints match), safety code 595 388\n";
  EXPECT_EQ(log, verified + verified);
  EXPECT_TRUE(s.host.link->PeerVerified());
  EXPECT_TRUE(s.viewer.link->PeerVerified());

  // Only the host publishes its monitor and starts streaming, each exactly once; the viewer sends
  // "caps:still" and reports the code instead.
  EXPECT_EQ(s.host.rec->monitorPublishes.load(), 1);
  EXPECT_EQ(s.host.rec->streamingStarts.load(), 1);
  EXPECT_EQ(s.host.rec->shownCodes, std::vector<std::string>{"595 388"});
  EXPECT_EQ(s.viewer.rec->shownCodes, std::vector<std::string>{"595 388"});
  EXPECT_EQ(s.viewer.rec->streamingStarts.load() + s.viewer.rec->monitorPublishes.load(), 0);
  EXPECT_TRUE(s.host.rec->Reports().empty());
  EXPECT_EQ(s.viewerControl->SentTexts().back(), "caps:still");
  EXPECT_EQ(s.viewer.rec->Reports(), std::vector<std::string>{"verified - code 595 388"});
  EXPECT_EQ(s.host.rec->sessionEndPosts.load(), 0);
  EXPECT_EQ(s.viewer.rec->quits.load(), 0);
}

TEST(Verification, MismatchesEndTheSessionWithCodeOne) {
  struct Case {
    const char* name;
    uint8_t viewerKeySeed;
    bool manInTheMiddle;
    bool missingFingerprints;
  };
  // Each case breaks one input: the key, the fingerprints the sides see, or the fingerprints
  // altogether.
  const Case cases[] = {
      {"different password", 1, false, false},
      {"certificates replaced in between", 0, true, false},
      {"no fingerprints", 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    s.SetKeys(0, c.viewerKeySeed);
    // In the middle: each side sees the relay's certificate as its partner's.
    if (c.manInTheMiddle) s.SetDescriptions("sha-256 AA:01", "sha-256 EE:99", "sha-256 EE:98", "sha-256 BB:02");
    // With no descriptions both sides have empty fingerprints, which fail even though the keys
    // match.
    if (c.missingFingerprints) {
      s.host.Pc()->local.reset();
      s.host.Pc()->remote.reset();
      s.viewer.Pc()->local.reset();
      s.viewer.Pc()->remote.reset();
    }
    s.OpenControls();
    const std::string log = CapturedLog([&] { s.Cross(); });
    EXPECT_NE(log.find("[e2e] MISMATCH - possible man-in-the-middle, aborting\n"), std::string::npos);
    EXPECT_FALSE(s.host.link->PeerVerified());
    EXPECT_FALSE(s.viewer.link->PeerVerified());
    // Both sides end with code 1: the host posts a session end, the viewer quits and reports the
    // abort.
    EXPECT_EQ(s.host.link->State().ExitCode(), 1);
    EXPECT_EQ(s.host.rec->sessionEndPosts.load(), 1);
    EXPECT_EQ(s.viewer.link->State().ExitCode(), 1);
    EXPECT_EQ(s.viewer.rec->quits.load(), 1);
    EXPECT_EQ(s.viewer.rec->Reports(), std::vector<std::string>{"security check failed - connection aborted"});
  }
}

TEST(Verification, AReflectedProofFails) {
  Session s;
  s.SetKeys(0, 0);
  s.OpenControls();
  // The host's own proof comes back as if from the viewer.
  CapturedLog([&] { s.hostControl->Deliver(s.HostProof(), false); });
  // The echoed MAC carries role host while the host expects role viewer, so it fails and ends the
  // session.
  EXPECT_FALSE(s.host.link->PeerVerified());
  EXPECT_EQ(s.host.link->State().ExitCode(), 1);
  EXPECT_EQ(s.host.rec->sessionEndPosts.load(), 1);
}

TEST(Verification, AProofWithoutAKeyNeverMatches) {
  // A wiped context must not accept a MAC made with an empty key.
  Session s;
  // No key was set, so opening the channel sends no proof.
  s.OpenControls();
  EXPECT_TRUE(s.hostControl->SentTexts().empty());
  const std::string forged =
      "auth:" + ChannelMacWithKey({}, "ctl", "viewer", "SHA-256 AA:01", "SHA-256 BB:02", "", "");
  // This MAC, built with no key and empty nonces, is refused and still ends the session.
  CapturedLog([&] { s.hostControl->Deliver(forged, false); });
  EXPECT_FALSE(s.host.link->PeerVerified());
  EXPECT_EQ(s.host.rec->sessionEndPosts.load(), 1);
}

TEST(Verification, AMissingProofTimesOut) {
  Session s;
  s.SetKeys(0, 0);
  CapturedLog([&] { s.OpenControls(); });
  // Each side started one 15 s time-out when its control channel opened.
  EXPECT_EQ(s.host.timer->Pending(), 1u);
  // ExpireAll fires the pending time-outs as if the 15000 ms limit had passed.
  EXPECT_EQ(s.host.timer->LastLimit(), std::chrono::milliseconds(15000));
  EXPECT_EQ(s.viewer.timer->Pending(), 1u);
  const std::string log = CapturedLog([&] {
    s.host.timer->ExpireAll();
    s.viewer.timer->ExpireAll();
  });
  EXPECT_EQ(log, "[e2e] verification timed out\n[e2e] verification timed out\n");
  EXPECT_EQ(s.host.rec->sessionEndPosts.load(), 1);
  EXPECT_EQ(s.viewer.rec->quits.load(), 1);
  EXPECT_EQ(s.host.link->State().ExitCode(), 1);
  EXPECT_EQ(s.viewer.link->State().ExitCode(), 1);
  // A time-out reports "security check failed" without the abort suffix a mismatch adds, and the
  // host releases once.
  EXPECT_EQ(s.viewer.rec->Reports(), std::vector<std::string>{"security check failed"});
  EXPECT_EQ(s.host.rec->releases.load(), 1);
}

TEST(Verification, ALateButInTimeVerificationIsNotUndone) {
  Session s;
  s.SetKeys(0, 0);
  CapturedLog([&] { s.OpenControls(); });
  CapturedLog([&] { s.Cross(); });
  ASSERT_TRUE(s.host.link->PeerVerified());
  // Once both sides are verified, expiring the timers logs nothing and ends nothing.
  EXPECT_EQ(CapturedLog([&] {
              s.host.timer->ExpireAll();
              s.viewer.timer->ExpireAll();
            }),
            "");
  EXPECT_EQ(s.host.rec->sessionEndPosts.load(), 0);
  EXPECT_EQ(s.viewer.rec->quits.load(), 0);
}

TEST(Verification, TheTimeOutOfAnEndedSessionDoesNothing) {
  Session s;
  s.SetKeys(0, 0);
  CapturedLog([&] { s.OpenControls(); });
  s.host.link->AdvanceEpoch();  // the host's session ended, a new attempt began
  s.host.link->State().BeginSession();
  // The pending time-out belongs to the old epoch, so firing it leaves the new session alone.
  s.host.timer->ExpireAll();
  EXPECT_EQ(s.host.rec->sessionEndPosts.load(), 0);

  // A session already ending is not ended again.
  s.viewer.link->RequestSessionEnd(SessionEndReason::ViewerClosed);
  // The viewer already quit with code 0 for closing; the time-out neither quits again nor turns
  // the code into 1.
  s.viewer.timer->ExpireAll();
  EXPECT_EQ(s.viewer.rec->quits.load(), 1);
  EXPECT_EQ(s.viewer.link->State().ExitCode(), 0);
}

TEST(Verification, IceFailureAndTimeOutTogetherEndOnce) {
  for (int round = 0; round < 50; ++round) {
    Session s;
    s.SetKeys(0, 0);
    CapturedLog([&] { s.OpenControls(); });
    // The barrier releases both threads at once so the time-out and the ICE failure race; each of
    // 50 rounds must end exactly once, with code 1.
    std::barrier start(2);
    CapturedLog([&] {
      std::thread timeout([&] {
        start.arrive_and_wait();
        s.viewer.timer->ExpireAll();
      });
      std::thread failure([&] {
        start.arrive_and_wait();
        s.viewer.Pc()->FireState(rtc::PeerState::Failed);
      });
      timeout.join();
      failure.join();
    });
    // ASSERT stops at the first round that quits twice or ends with another code.
    ASSERT_EQ(s.viewer.rec->quits.load(), 1);
    ASSERT_EQ(s.viewer.link->State().ExitCode(), 1);
  }
}

}  // namespace
}  // namespace morvanta
