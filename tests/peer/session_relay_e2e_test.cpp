// A relay-only session through a local coturn with REST credentials: nothing
// but relayed candidates is signalled and both ends report the relayed path.
#include <gtest/gtest.h>

#include "loopback_harness.h"
#include "turn_server.h"

namespace morvanta {
namespace {

using namespace std::chrono_literals;
using testing::Loopback;

TEST(SessionRelay, RelayOnlySessionsSignalRelayedCandidatesOnlyAndReportTheRelay) {
  // A null result means the local TURN server could not be started.
  auto turn = rtc::testing::TurnServer::Start(MORVANTA_SOURCE_DIR);
  ASSERT_TRUE(turn) << "coturn did not start: scripts/turn-start failed or is not installed";
  const rtc::IceServer server = turn->Server();
  // The list as the signalling server hands it out.
  const Json iceServers = Json::array({Json{{"urls", "turn:127.0.0.1:" + std::to_string(server.port)},
                                            {"username", server.username},
                                            {"credential", server.password}}});
  {
    Loopback lb;
    // With `relayOnly` set to true, each end may use relayed candidates only.
    lb.Connect(0, 0, iceServers, /*relayOnly=*/true);
    ASSERT_TRUE(testing::WaitFor([&] { return lb.host.link->PeerVerified() && lb.viewer.link->PeerVerified(); },
                                 20000ms));
    ASSERT_TRUE(testing::WaitFor([&] {
      return lb.host.link->State().PathStatus() == "RELAY" && lb.viewer.link->State().PathStatus() == "RELAY";
    }));
    // The same checks run against the signals recorded at each end.
    for (auto* end : {&lb.host, &lb.viewer}) {
      int candidates = 0;
      bool pathSent = false;
      for (const auto& text : end->rec->Signals()) {
        auto m = ParseJsonObject(text);
        ASSERT_TRUE(m) << text;
        const std::string type = GetString(*m, "type");
        if (type == "offer" || type == "answer") {
          // Offers and answers must carry no embedded candidate lines, so every candidate has to
          // travel as its own message.
          EXPECT_EQ(GetString(*m, "sdp").find("a=candidate:"), std::string::npos);
        } else if (type == "candidate") {
          ++candidates;
          EXPECT_EQ(rtc::CandidateTypeOf(GetString(*m, "candidate")), "relay") << text;
        } else if (type == "path") {
          // The last path message seen decides the result, and only a "RELAY" value counts.
          pathSent = GetString(*m, "path") == "RELAY";
        }
      }
      // At least one candidate is required, so the all-relay check cannot pass on an empty list.
      EXPECT_GT(candidates, 0);
      EXPECT_TRUE(pathSent);
    }
    // The viewer's first report must name the relayed path.
    EXPECT_EQ(lb.viewer.rec->Reports().front(), "connected - RELAY");
  }
}

}  // namespace
}  // namespace morvanta
