// Relay-only connections through a local coturn with REST credentials.
#include <gtest/gtest.h>

#include "peer/rtc.h"
#include "rtc_test_util.h"
#include "turn_server.h"

namespace morvanta::rtc {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Starts a local TURN server before each test, and the fixture builds loopback configurations that
// add that server's ICE entry and force the relay transport policy. Each test then wires
// connections directly through Wire or ForwardSignals, keeps what one side signalled in a
// SignalLog, and checks candidate types and the selected pair. Connections are closed by hand at
// the end of each test. The server object lives in turn_ for the length of one test.
class RtcRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    turn_ = TurnServer::Start(MORVANTA_SOURCE_DIR);
    ASSERT_TRUE(turn_) << "coturn did not start: scripts/turn-start failed or is not installed";
  }
  // wrongPassword is passed straight to TurnServer::Server; only the test that expects nothing
  // gathered sets it.
  Configuration RelayConfig(bool wrongPassword = false) const {
    Configuration c = LoopbackConfig();
    c.iceServers.push_back(turn_->Server(wrongPassword));
    c.iceTransportPolicy = TransportPolicy::Relay;
    return c;
  }
  // Set in SetUp, whose fatal ASSERT_TRUE keeps the test body from running when it is null, so
  // RelayConfig may dereference it.
  std::unique_ptr<TurnServer> turn_;
};

TEST_F(RtcRelay, RelayOnlyGathersRelayCandidatesAndSelectsARelayPair) {
  auto a = CreatePeerConnection(RelayConfig());
  auto b = CreatePeerConnection(RelayConfig());
  ASSERT_TRUE(a && b);
  // Signalled without filtering: what the ICE agent itself gathers.
  auto logA = std::make_shared<SignalLog>();
  auto logB = std::make_shared<SignalLog>();
  // Unfiltered forwarding, so the logs hold every candidate and description the agents produced;
  // the relay-only checks below then test the transport policy, not a signalling filter.
  Wire(a, b, /*relayOnly=*/false, logA, logB);
  Inbox inA, inB;
  ChannelCatch caught;
  // The inbox is attached inside onDataChannel so that it already sees the open event.
  caught.Attach(b, [&](const std::shared_ptr<DataChannel>& ch) { inB.Attach(ch); });
  auto ch = a->createDataChannel("control");
  ASSERT_TRUE(ch);
  inA.Attach(ch);
  // Wire requires the offerer to start the offer itself, and only after its channel exists.
  ASSERT_TRUE(a->setLocalDescription());
  // Allows twice WaitUntil's default bound of 10 seconds.
  ASSERT_TRUE(WaitUntil([&] { return inA.Opened() && inB.Opened(); }, 20s));
  ASSERT_TRUE(ch->send("through the relay", false));
  ASSERT_TRUE(WaitUntil([&] { return inB.Count() == 1; }));

  for (auto* log : {logA.get(), logB.get()}) {
    const auto candidates = log->Candidates();
    EXPECT_FALSE(candidates.empty());
    for (const auto& c : candidates) EXPECT_EQ(CandidateTypeOf(c.candidate), "relay") << c.candidate;
    // The descriptions must not carry host candidates inline either.
    for (const auto& d : log->Descriptions()) EXPECT_EQ(d.sdp.find("typ host"), std::string::npos);
  }
  for (const auto& pc : {a, b}) {
    auto pair = pc->getSelectedCandidatePair();
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->local.type, "relay");
    EXPECT_EQ(pair->remote.type, "relay");
    // The relayed address is on loopback because the server runs on this machine.
    EXPECT_TRUE(IsLoopbackAddress(pair->local.address)) << pair->local.address;
  }
  a->close();
  b->close();
}

TEST_F(RtcRelay, SessionStyleSignallingSendsNoHostCandidate) {
  // Policy "all" on both ends, but signalled as a relay-only session does:
  // descriptions stripped, relayed candidates only. The path is still a relay.
  Configuration config = LoopbackConfig();
  config.iceServers.push_back(turn_->Server());
  auto a = CreatePeerConnection(config);
  auto b = CreatePeerConnection(config);
  ASSERT_TRUE(a && b);
  auto logA = std::make_shared<SignalLog>();
  // Filtering in both directions; only a's signalling is logged.
  Wire(a, b, /*relayOnly=*/true, logA);
  Inbox inB;
  ChannelCatch caught;
  caught.Attach(b, [&](const std::shared_ptr<DataChannel>& ch) { inB.Attach(ch); });
  ASSERT_TRUE(a->createDataChannel("control"));
  ASSERT_TRUE(a->setLocalDescription());
  ASSERT_TRUE(WaitUntil([&] { return inB.Opened(); }, 20s));
  for (const auto& d : logA->Descriptions()) EXPECT_EQ(d.sdp.find("a=candidate:"), std::string::npos);
  for (const auto& c : logA->Candidates()) EXPECT_EQ(CandidateTypeOf(c.candidate), "relay");
  auto pair = a->getSelectedCandidatePair();
  ASSERT_TRUE(pair);
  // One relay end is enough here, unlike the first test, which requires both.
  EXPECT_TRUE(pair->local.type == "relay" || pair->remote.type == "relay");
  a->close();
  b->close();
}

TEST_F(RtcRelay, WrongCredentialsGatherNothing) {
  auto a = CreatePeerConnection(RelayConfig(/*wrongPassword=*/true));
  ASSERT_TRUE(a);
  auto log = std::make_shared<SignalLog>();
  // The sink drops everything, so no answer comes back and only gathering is observed.
  ForwardSignals(a, SignalSink{[](const Description&) {}, [](const Candidate&) {}}, false, log);
  ASSERT_TRUE(a->createDataChannel("control"));
  ASSERT_TRUE(a->setLocalDescription());
  // There is no event for gathering nothing, so the test sleeps a fixed time before checking the
  // log.
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(log->Candidates().empty());
  a->close();
}

}  // namespace
}  // namespace morvanta::rtc
