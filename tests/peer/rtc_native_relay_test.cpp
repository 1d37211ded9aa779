// The native stack through a local coturn with the relay-only policy, the
// relay reached over UDP and over TCP: only relayed candidates are signalled,
// the selected pair is relayed, channels open and carry messages.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <vector>

#include "peer/rtc.h"
#include "peer/rtc_native.h"
#include "rtc_native_test_util.h"
#include "turn_server.h"

namespace morvanta::rtc::native {
namespace {

using namespace testing;

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// Two connections that reach each other only through a coturn of their own,
// each signalling its description and candidates to the other.
struct RelayOnlyPair {
  std::unique_ptr<rtc::testing::TurnServer> turn;
  std::shared_ptr<PeerConnection> offerer;
  std::shared_ptr<PeerConnection> answerer;
};

// The states one connection reported, in order (they come on its thread).
class StateLog {
 public:
  void Watch(PeerConnection& pc) {
    pc.onStateChange([this](PeerState s) {
      std::lock_guard lock(m_);
      seen_.push_back(s);
    });
  }
  std::vector<PeerState> Seen() {
    std::lock_guard lock(m_);
    return seen_;
  }
  bool Has(PeerState s) {
    std::lock_guard lock(m_);
    return std::find(seen_.begin(), seen_.end(), s) != seen_.end();
  }

 private:
  std::mutex m_;
  std::vector<PeerState> seen_;
};

RelayOnlyPair StartRelayOnlyPair() {
  RelayOnlyPair pair;
  pair.turn = rtc::testing::TurnServer::Start(MORVANTA_SOURCE_DIR);
  if (!pair.turn) return pair;
  Configuration config = LoopbackConfig();
  config.iceServers.push_back(pair.turn->Server());
  config.iceTransportPolicy = TransportPolicy::Relay;
  pair.offerer = native::CreatePeerConnection(config);
  pair.answerer = native::CreatePeerConnection(config);
  if (pair.offerer && pair.answerer) {
    Forward(pair.offerer, pair.answerer);
    Forward(pair.answerer, pair.offerer);
  }
  return pair;
}

TEST(NativeRelay, RelayOnlyConnectionsThroughCoturnOverUdpAndTcp) {
  auto turn = rtc::testing::TurnServer::Start(MORVANTA_SOURCE_DIR);
  ASSERT_TRUE(turn) << "coturn did not start";
  struct Case {
    const char* name;
    IceServer::RelayType transport;
    bool asTheProduct;  // every interface and a STUN server too, as the server's list gives
  };
  for (const Case& c : {Case{"TURN over UDP", IceServer::RelayType::TurnUdp, false},
                        Case{"TURN over TCP", IceServer::RelayType::TurnTcp, false},
                        Case{"TURN over UDP, STUN too, every interface", IceServer::RelayType::TurnUdp, true}}) {
    SCOPED_TRACE(c.name);
    Configuration config = LoopbackConfig();
    IceServer server = turn->Server();
    server.relayType = c.transport;
    if (c.asTheProduct) {
      config.loopbackOnly = false;
      IceServer stun = server;
      stun.type = IceServer::Type::Stun;
      stun.username.clear();
      stun.password.clear();
      config.iceServers.push_back(stun);
    }
    config.iceServers.push_back(server);
    config.iceTransportPolicy = TransportPolicy::Relay;
    auto offerer = native::CreatePeerConnection(config);
    auto answerer = native::CreatePeerConnection(config);
    ASSERT_TRUE(offerer && answerer);
    std::mutex m;
    std::vector<std::string> signalled;
    auto record = [&](const std::shared_ptr<PeerConnection>& from, const std::shared_ptr<PeerConnection>& to) {
      Forward(from, to);
      std::weak_ptr<PeerConnection> weak = to;
      from->onLocalCandidate([&, weak](const Candidate& c) {
        {
          std::lock_guard lock(m);
          signalled.push_back(c.candidate);
        }
        if (auto p = weak.lock()) p->addRemoteCandidate(c);
      });
    };
    record(offerer, answerer);
    record(answerer, offerer);
    Catch theirs;
    theirs.Attach(answerer);
    auto ch = offerer->createDataChannel("control");
    ASSERT_TRUE(ch);
    Inbox back;
    back.Attach(ch);
    ASSERT_TRUE(offerer->setLocalDescription());
    ASSERT_TRUE(WaitUntil([&] { return ch->isOpen() && theirs.Get("control") && theirs.Get("control")->isOpen(); },
                          20s));
    const std::string big(kMaxMessageSize, 'r');
    ASSERT_TRUE(ch->send(big, true));
    ASSERT_TRUE(theirs.Get("control")->send("pong", false));
    ASSERT_TRUE(WaitUntil([&] { return theirs.InboxOf("control")->Count() == 1 && back.Count() == 1; }));
    {
      std::lock_guard lock(theirs.InboxOf("control")->mutex);
      EXPECT_TRUE(theirs.InboxOf("control")->messages[0].first == big);
    }
    for (const auto& pc : {offerer, answerer}) {
      auto pair = pc->getSelectedCandidatePair();
      ASSERT_TRUE(pair);
      EXPECT_EQ(pair->local.type, "relay");
    }
    {
      std::lock_guard lock(m);
      EXPECT_FALSE(signalled.empty());
      for (const auto& c : signalled) {
        std::istringstream fields(c);
        std::string word;
        bool relay = false;
        while (fields >> word)
          if (word == "typ") relay = (fields >> word) && word == "relay";
        EXPECT_TRUE(relay) << c;
      }
    }
    for (const auto& pc : {offerer, answerer}) {
      pc->onLocalDescription(nullptr);
      pc->onLocalCandidate(nullptr);
      pc->close();
    }
    // Releasing the relays costs next to nothing (a socket left unread once
    // kept the network thread spinning for seconds).
    const double before = CpuSeconds();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(CpuSeconds() - before, 0.2);
  }
}

// A partner that goes silent (its relay stops) is shown as disconnected by
// both sides, then as failed once it has been silent for 30 s (consent expiry);
// sessions end on the first of these. No state comes twice.
TEST(NativeRelay, ASilentPartnerShowsDisconnectedThenFailedOnBothSides) {
  RelayOnlyPair pair = StartRelayOnlyPair();
  auto& turn = pair.turn;
  ASSERT_TRUE(turn) << "coturn did not start";
  const auto offerer = pair.offerer;
  const auto answerer = pair.answerer;
  ASSERT_TRUE(offerer && answerer);
  StateLog a, b;
  a.Watch(*offerer);
  b.Watch(*answerer);
  auto ch = offerer->createDataChannel("control");
  ASSERT_TRUE(ch);
  ASSERT_TRUE(offerer->setLocalDescription());
  ASSERT_TRUE(WaitUntil([&] { return ch->isOpen(); }, 20s));
  // Idle but alive: heartbeats keep both sides hearing each other.
  std::this_thread::sleep_for(7s);
  EXPECT_FALSE(a.Has(PeerState::Disconnected));
  EXPECT_FALSE(b.Has(PeerState::Disconnected));
  turn.reset();
  EXPECT_TRUE(WaitUntil([&] { return a.Has(PeerState::Disconnected) && b.Has(PeerState::Disconnected); }, 20s));
  EXPECT_TRUE(WaitUntil([&] { return a.Has(PeerState::Failed) && b.Has(PeerState::Failed); }, 40s));
  offerer->onStateChange(nullptr);
  answerer->onStateChange(nullptr);
  for (const auto& pc : {offerer, answerer}) pc->close();
  for (StateLog* s : {&a, &b}) {
    const std::vector<PeerState> want{PeerState::Connecting, PeerState::Connected, PeerState::Disconnected,
                                      PeerState::Failed};
    EXPECT_EQ(s->Seen(), want);
  }
}

// A link that carries nothing for 15 s (the relay stopped, as a lossy or
// congested link does now and then) shows as disconnected and then connected
// again once it carries again; only 30 s of silence fail the connection.
TEST(NativeRelay, ALinkSilentForLessThanTheFailureBoundComesBack) {
  RelayOnlyPair pair = StartRelayOnlyPair();
  ASSERT_TRUE(pair.turn) << "coturn did not start";
  const auto offerer = pair.offerer;
  const auto answerer = pair.answerer;
  ASSERT_TRUE(offerer && answerer);
  StateLog a, b;
  a.Watch(*offerer);
  b.Watch(*answerer);
  std::atomic<int> received{0};
  answerer->onDataChannel([&received](std::shared_ptr<DataChannel> channel) {
    channel->onMessage([&received](std::string_view, bool) { ++received; });
  });
  auto ch = offerer->createDataChannel("control");
  ASSERT_TRUE(ch);
  ASSERT_TRUE(offerer->setLocalDescription());
  ASSERT_TRUE(WaitUntil([&] { return ch->isOpen(); }, 20s));

  ASSERT_TRUE(pair.turn->Pause(true));
  std::this_thread::sleep_for(15s);
  ASSERT_TRUE(pair.turn->Pause(false));
  const std::vector<PeerState> back{PeerState::Connecting, PeerState::Connected, PeerState::Disconnected,
                                    PeerState::Connected};
  EXPECT_TRUE(WaitUntil([&] { return a.Seen() == back && b.Seen() == back; }, 10s));
  EXPECT_TRUE(ch->send("still here", false));
  EXPECT_TRUE(WaitUntil([&] { return received.load() >= 1; }, 10s));
  std::this_thread::sleep_for(2s);  // nothing fails late
  EXPECT_EQ(a.Seen(), back);
  EXPECT_EQ(b.Seen(), back);
  offerer->onStateChange(nullptr);
  answerer->onStateChange(nullptr);
  answerer->onDataChannel(nullptr);
  for (const auto& pc : {offerer, answerer}) pc->close();
}

// What the partner has not acknowledged waits inside SCTP, where the channel's
// bufferedAmount no longer counts it; the transport's queue shows it, so that
// a sender pacing the picture sees a link that stopped carrying it.
TEST(NativeRelay, DataThePartnerDoesNotTakeShowsAsTheTransportsQueue) {
  RelayOnlyPair pair = StartRelayOnlyPair();
  auto& turn = pair.turn;
  ASSERT_TRUE(turn) << "coturn did not start";
  const auto offerer = pair.offerer;
  const auto answerer = pair.answerer;
  ASSERT_TRUE(offerer && answerer);
  auto ch = offerer->createDataChannel("video");
  ASSERT_TRUE(ch);
  ASSERT_TRUE(offerer->setLocalDescription());
  ASSERT_TRUE(WaitUntil([&] { return ch->isOpen(); }, 20s));
  EXPECT_EQ(ch->transportQueuedAmount(), 0u);

  turn.reset();  // nothing reaches the partner any more
  const std::string chunk(64 * 1024, 'v');
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(ch->send(chunk, true));
  EXPECT_TRUE(WaitUntil([&] { return ch->transportQueuedAmount() > 1024 * 1024; }, 5s))
      << "transport queue " << ch->transportQueuedAmount();
  // Most of it left the channel's own queue for SCTP's.
  EXPECT_LT(ch->bufferedAmount(), 1024u * 1024u);
  for (const auto& pc : {offerer, answerer}) pc->close();
}

}  // namespace
}  // namespace morvanta::rtc::native
