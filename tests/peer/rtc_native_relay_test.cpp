// The native stack through a local coturn with the relay-only policy, the
// relay reached over UDP and over TCP: only relayed candidates are signalled,
// the selected pair is relayed, channels open and carry messages.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <sstream>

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

TEST(NativeRelay, RelayOnlyConnectionsThroughCoturnOverUdpAndTcp) {
  auto turn = rtc::testing::TurnServer::Start(MORVANTA_SOURCE_DIR);
  ASSERT_TRUE(turn) << "coturn did not start";
  for (auto transport : {IceServer::RelayType::TurnUdp, IceServer::RelayType::TurnTcp}) {
    SCOPED_TRACE(transport == IceServer::RelayType::TurnUdp ? "TURN over UDP" : "TURN over TCP");
    Configuration config = LoopbackConfig();
    IceServer server = turn->Server();
    server.relayType = transport;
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

}  // namespace
}  // namespace morvanta::rtc::native
