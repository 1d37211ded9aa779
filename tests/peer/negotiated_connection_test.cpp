// The negotiated connection on fake connections: what goes out under the
// relay-only policy, callbacks that come after Close or after the owner moved
// on, the state mapping and the path report's text.
#include "peer/negotiated_connection.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/fake_rtc.h"
#include "support/log_capture.h"

namespace morvanta {
namespace {

using testing::CapturedLog;
using testing::FakeConnections;
using testing::FakeDataChannel;
using testing::FakePeerBackend;
using testing::FakePeerConnection;

// One host and one relay candidate plus an end-of-candidates line, around a fingerprint that must
// survive any stripping.
const char kSdpWithCandidates[] =
    "v=0\r\ns=-\r\na=fingerprint:sha-256 AA:BB\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "a=candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host\r\n"
    "a=candidate:2 1 udp 41885439 127.0.0.1 3478 typ relay raddr 0.0.0.0 rport 0\r\n"
    "a=end-of-candidates\r\na=mid:0\r\n";
// One trickled candidate each of host, srflx and relay; under relay-only, only the third is
// forwarded.
const char* const kCandidates[] = {
    "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host",
    "candidate:3 1 udp 1686052607 10.0.0.1 50001 typ srflx raddr 127.0.0.1 rport 50000",
    "candidate:2 1 udp 41885439 127.0.0.1 3478 typ relay raddr 0.0.0.0 rport 0",
};

// One connection on a fake backend, with what its callbacks delivered.
struct Fixture {
  // current is handed to Listen as the owner's guard; while it returns false, nothing reaches the
  // vectors below. "tpc" is the tag the state log lines carry.
  explicit Fixture(bool relayOnly = false, std::function<bool()> current = nullptr) {
    NegotiationSettings settings;
    settings.relayOnly = relayOnly;
    settings.logTag = "tpc";
    // The fake backend appends each connection it makes to connections, so Pc() reaches the one
    // just created.
    auto made = NegotiatedConnection::Create(FakePeerBackend(connections), Json::array(), settings);
    EXPECT_EQ(made.status, NegotiatedConnection::Status::Created);
    connection = made.connection;
    NegotiatedConnection::Callbacks callbacks;
    // The callbacks capture this, so a Fixture must stay where it was built while the connection
    // can still call them.
    callbacks.localDescription = [this](const rtc::Description& d) { descriptions.push_back(d); };
    callbacks.localCandidate = [this](const rtc::Candidate& c) { candidates.push_back(c.candidate); };
    callbacks.stateChange = [this](ConnectionEvent e) { events.push_back(e); };
    callbacks.dataChannel = [this](std::shared_ptr<rtc::DataChannel> ch) { channels.push_back(ch->label()); };
    callbacks.current = std::move(current);
    connection->Listen(std::move(callbacks));
  }
  // Precondition: at least one connection has been created.
  FakePeerConnection& Pc() { return *connections->back(); }
  // Fires one of each callback.
  void FireAll() {
    // One description, three candidates, a Failed state and a remote channel, so every callback
    // kind fires at least once.
    Pc().FireLocalDescription({"offer", kSdpWithCandidates});
    for (const char* c : kCandidates) Pc().FireLocalCandidate({c, "0"});
    Pc().FireState(rtc::PeerState::Failed);
    Pc().FireDataChannel(std::make_shared<FakeDataChannel>("files"));
  }
  bool NothingDelivered() const {
    return descriptions.empty() && candidates.empty() && events.empty() && channels.empty();
  }

  std::shared_ptr<FakeConnections> connections = std::make_shared<FakeConnections>();
  std::shared_ptr<NegotiatedConnection> connection;
  std::vector<rtc::Description> descriptions;
  std::vector<std::string> candidates;
  std::vector<ConnectionEvent> events;
  std::vector<std::string> channels;
};

TEST(NegotiatedConnection, CreationUsesTheIceConfigurationAndReportsWhatFailed) {
  auto connections = std::make_shared<FakeConnections>();
  NegotiationSettings settings;
  settings.relayOnly = true;
  // 512 KiB, which must appear unchanged in the fake connection's configuration.
  settings.transportSendBuffer = 512 * 1024;
  auto made = NegotiatedConnection::Create(FakePeerBackend(connections), Json::array(), settings);
  ASSERT_EQ(made.status, NegotiatedConnection::Status::Created);
  ASSERT_EQ(connections->size(), 1u);
  EXPECT_EQ(made.connection->Peer(), connections->back());
  EXPECT_EQ(connections->back()->config.iceTransportPolicy, rtc::TransportPolicy::Relay);
  EXPECT_EQ(connections->back()->config.transportSendBuffer, 512u * 1024);
  EXPECT_TRUE(made.connection->RelayOnly());

  // Without a send buffer of its own the configuration's default stays.
  auto plain = NegotiatedConnection::Create(FakePeerBackend(connections), Json::array(), NegotiationSettings{});
  // The second creation was appended, so back() is now the plain connection; its send buffer
  // equals that of a default-constructed configuration.
  EXPECT_EQ(connections->back()->config.transportSendBuffer, rtc::Configuration{}.transportSendBuffer);
  EXPECT_EQ(connections->back()->config.iceTransportPolicy, rtc::TransportPolicy::All);

  // The fake configuration refuses anything but a list.
  auto bad = NegotiatedConnection::Create(FakePeerBackend(connections), Json("x"), NegotiationSettings{});
  // A string instead of a list fails at the configuration step, before any connection is made.
  EXPECT_EQ(bad.status, NegotiatedConnection::Status::BadConfiguration);
  EXPECT_FALSE(bad.connection);

  PeerBackend failing = FakePeerBackend(connections);
  failing.createConnection = [](const rtc::Configuration&) { return std::shared_ptr<rtc::PeerConnection>(); };
  auto failed = NegotiatedConnection::Create(failing, Json::array(), NegotiationSettings{});
  EXPECT_EQ(failed.status, NegotiatedConnection::Status::Failed);
  EXPECT_FALSE(failed.connection);
  // Two connections in total, the relay-only one and the plain one; neither the bad configuration
  // nor the failing factory added one.
  EXPECT_EQ(connections->size(), 2u);
}

TEST(NegotiatedConnection, RelayOnlySendsNeitherCandidatesInTheDescriptionNorUnrelayedOnes) {
  struct Case {
    bool relayOnly;
    bool descriptionKeepsCandidates;
    std::vector<std::string> candidatesOut;
  };
  // Without relay-only, everything passes. With it, the description loses its candidate lines and
  // only the relay trickle candidate goes out.
  const Case cases[] = {
      {false, true, {kCandidates[0], kCandidates[1], kCandidates[2]}},
      {true, false, {kCandidates[2]}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relayOnly);
    Fixture f(c.relayOnly);
    f.Pc().FireLocalDescription({"answer", kSdpWithCandidates});
    for (const char* candidate : kCandidates) f.Pc().FireLocalCandidate({candidate, "0"});
    ASSERT_EQ(f.descriptions.size(), 1u);
    EXPECT_EQ(f.descriptions[0].type, "answer");
    const std::string& sdp = f.descriptions[0].sdp;
    // Checked both ways: the lines are present without relay-only and absent with it.
    EXPECT_EQ(sdp.find("a=candidate") != std::string::npos, c.descriptionKeepsCandidates);
    EXPECT_EQ(sdp.find("a=end-of-candidates") != std::string::npos, c.descriptionKeepsCandidates);
    // The fingerprint line survives in both cases.
    EXPECT_NE(sdp.find("a=fingerprint:sha-256 AA:BB"), std::string::npos);
    EXPECT_EQ(f.candidates, c.candidatesOut);
  }
}

TEST(NegotiatedConnection, StateChangesAreLoggedAndMapped) {
  struct Case {
    rtc::PeerState state;
    ConnectionEvent event;
    bool end;
  };
  // New and Connecting both map to Connecting; only Disconnected, Failed and Closed count as the
  // end of the connection.
  const Case cases[] = {
      {rtc::PeerState::New, ConnectionEvent::Connecting, false},
      {rtc::PeerState::Connecting, ConnectionEvent::Connecting, false},
      {rtc::PeerState::Connected, ConnectionEvent::Connected, false},
      {rtc::PeerState::Disconnected, ConnectionEvent::Disconnected, true},
      {rtc::PeerState::Failed, ConnectionEvent::Failed, true},
      {rtc::PeerState::Closed, ConnectionEvent::Closed, true},
  };
  for (const auto& c : cases) {
    // The log prints the state's numeric enum value, so the expected text is built from the same
    // cast.
    const int number = static_cast<int>(c.state);
    SCOPED_TRACE(number);
    EXPECT_EQ(EventOf(c.state), c.event);
    EXPECT_EQ(IsConnectionEnd(c.event), c.end);
    Fixture f;
    // Exactly one line, tagged "tpc", for each state change.
    EXPECT_EQ(CapturedLog([&] { f.Pc().FireState(c.state); }), "[tpc] state " + std::to_string(number) + "\n");
    EXPECT_EQ(f.events, std::vector<ConnectionEvent>{c.event});
  }
}

TEST(NegotiatedConnection, NothingIsDeliveredAfterClose) {
  Fixture f;
  // Close shuts the peer and detaches its callbacks, so later events from the fake produce neither
  // log output nor deliveries.
  f.connection->Close();
  EXPECT_TRUE(f.Pc().closed);
  EXPECT_TRUE(f.connection->Closed());
  EXPECT_FALSE(f.Pc().HasCallbacks());
  EXPECT_EQ(CapturedLog([&] { f.FireAll(); }), "");
  EXPECT_TRUE(f.NothingDelivered());
  f.connection->Close();  // a second close is harmless
}

TEST(NegotiatedConnection, NothingIsDeliveredOnceTheOwnerMovedOn) {
  // The owner's guard (a session epoch, a connection generation) turns stale
  // while the connection is still open, e.g. before a detached close ran.
  auto generation = std::make_shared<int>(1);
  // The guard reads a shared generation; setting it to 2 later stands for the owner having moved
  // on.
  Fixture f(false, [generation] { return *generation == 1; });
  // While the guard holds, a state change is delivered as usual.
  f.Pc().FireState(rtc::PeerState::Connecting);
  EXPECT_EQ(f.events.size(), 1u);
  f.events.clear();
  *generation = 2;
  // Once the guard is stale, events are dropped silently, without the state log line either.
  EXPECT_EQ(CapturedLog([&] { f.FireAll(); }), "");
  EXPECT_TRUE(f.NothingDelivered());
  EXPECT_TRUE(f.Pc().HasCallbacks());  // only the guard stopped them
}

TEST(NegotiatedConnection, CallbacksDieWithTheConnection) {
  Fixture f;
  // After the test's reference is dropped, events fired on the fake peer, which connections still
  // holds, deliver nothing.
  f.connection.reset();
  f.FireAll();
  EXPECT_TRUE(f.NothingDelivered());
}

TEST(NegotiatedConnection, CloseReportingStateKeepsTheCallbacks) {
  Fixture f;
  // Unlike Close, this shuts the peer but leaves its callbacks attached, so the Closed state still
  // arrives as a single event.
  f.connection->CloseReportingState();
  EXPECT_TRUE(f.Pc().closed);
  f.Pc().FireState(rtc::PeerState::Closed);
  EXPECT_EQ(f.events, std::vector<ConnectionEvent>{ConnectionEvent::Closed});
}

TEST(NegotiatedConnection, NegotiationCallsReachTheConnection) {
  Fixture f;
  EXPECT_TRUE(f.connection->CreateLocalDescription());
  EXPECT_EQ(f.Pc().localDescriptionCalls, 1);
  // The remote fingerprint CC:DD is the one reported below for the other side.
  EXPECT_TRUE(f.connection->SetRemoteDescription({"answer", "v=0\r\na=fingerprint:sha-256 CC:DD\r\n"}));
  ASSERT_EQ(f.Pc().remoteDescriptions.size(), 1u);
  EXPECT_EQ(f.Pc().remoteDescriptions[0].type, "answer");
  EXPECT_TRUE(f.connection->AddRemoteCandidate({"candidate:1", "data"}));
  ASSERT_EQ(f.Pc().remoteCandidates.size(), 1u);
  EXPECT_EQ(f.Pc().remoteCandidates[0].mid, "data");
  auto channel = f.connection->CreateChannel("files");
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->label(), "files");

  // The local description is set on the fake afterwards; the lowercase aa:01 comes back as AA:01,
  // with the algorithm name upper-cased.
  f.Pc().local = rtc::Description{"offer", "v=0\r\na=fingerprint:sha-256 aa:01\r\n"};
  // For the host role, the local fingerprint is the host's and the remote one is the viewer's; the
  // viewer role swaps them.
  const auto host = f.connection->Fingerprints(Role::Host);
  EXPECT_EQ(host.host, "SHA-256 AA:01");
  EXPECT_EQ(host.viewer, "SHA-256 CC:DD");
  const auto viewer = f.connection->Fingerprints(Role::Viewer);
  EXPECT_EQ(viewer.host, "SHA-256 CC:DD");
  EXPECT_EQ(viewer.viewer, "SHA-256 AA:01");

  f.Pc().FireDataChannel(std::make_shared<FakeDataChannel>("video"));
  EXPECT_EQ(f.channels, std::vector<std::string>{"video"});
}

TEST(NegotiatedConnection, PathReportInBothLinksFormats) {
  struct Case {
    rtc::CandidatePair pair;
    const PathReportFormat* format;
    const char* log;
    bool relayed;
  };
  // The session format prints only types and shows an unrecognised type as unknown. The files
  // format adds addresses and shows an empty address as "?". Either end being relay makes the path
  // relayed.
  const Case cases[] = {
      {{{"host", "10.0.0.1:5000"}, {"srflx", "192.0.2.7:6000"}},
       &kSessionPathReport,
       "[ice] selected pair: local=host remote=srflx\n[result] PATH = DIRECT (P2P)\n",
       false},
      {{{"weird", "10.0.0.1:5000"}, {"relay", "192.0.2.7:3478"}},
       &kSessionPathReport,
       "[ice] selected pair: local=unknown remote=relay\n[result] PATH = RELAY (Morvanta TURN)\n",
       true},
      {{{"prflx", "10.0.0.1:5000"}, {"host", ""}},
       &kFilesPathReport,
       "[files-ice] selected pair: local=prflx 10.0.0.1:5000 remote=host ?\n[result] FILES PATH = DIRECT (P2P)\n",
       false},
      {{{"relay", "192.0.2.7:3478"}, {"host", "10.0.0.2:7000"}},
       &kFilesPathReport,
       "[files-ice] selected pair: local=relay 192.0.2.7:3478 remote=host 10.0.0.2:7000\n"
       "[result] FILES PATH = RELAY (Morvanta TURN)\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    Fixture f;
    f.Pc().selectedPair = c.pair;
    std::optional<SelectedPath> path;
    // ReportPath both logs the two lines and returns the described path.
    EXPECT_EQ(CapturedLog([&] { path = f.connection->ReportPath(*c.format); }), c.log);
    ASSERT_TRUE(path);
    EXPECT_EQ(path->relayed, c.relayed);
  }

  Fixture none;  // no selected pair yet: nothing to report
  // Without a selected pair, ReportPath returns nothing and logs nothing.
  EXPECT_EQ(CapturedLog([&] { EXPECT_FALSE(none.connection->ReportPath(kSessionPathReport)); }), "");
}

}  // namespace
}  // namespace morvanta
