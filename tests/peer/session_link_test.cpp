// The session connection on fake connections: channels by role, descriptions
// and candidates by role and relay-only mode, state changes and their epoch,
// RequestSessionEnd, the path report and the host's session end.
#include "peer/session_link.h"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "link_harness.h"
#include "support/parsed_signal.h"
#include "support/log_capture.h"

namespace morvanta {
namespace {

using testing::FakeBackend;
using testing::FakeDataChannel;
using testing::LinkUnderTest;
using testing::WaitFor;
using testing::CapturedLog;

// Carries a fingerprint, one host and one relay candidate, and an end-of-candidates line, so the
// relay-only answer can be checked for what is dropped and what is kept.
const char kSdpWithCandidates[] =
    "v=0\r\ns=-\r\na=fingerprint:sha-256 AA:BB\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "a=candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host\r\n"
    "a=candidate:2 1 udp 41885439 127.0.0.1 3478 typ relay raddr 0.0.0.0 rport 0\r\n"
    "a=end-of-candidates\r\na=mid:0\r\n";

TEST(SessionPeer, ViewerCreatesItsFourChannelsInOrder) {
  LinkUnderTest v(Role::Viewer);
  // View-only shows up in this test only in the log line written when the input channel opens.
  v.link->SetViewOnly(true);
  ASSERT_EQ(v.link->CreateSessionPeer(Json::array(), false), SessionLink::CreateResult::Created);
  auto pc = v.Pc();
  ASSERT_TRUE(pc);
  // created holds the channels in creation order, so index i must match labels[i].
  ASSERT_EQ(pc->created.size(), 4u);
  const char* labels[] = {"control", "video", "input", "clip"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(pc->created[i]->label(), labels[i]);
  auto objects = v.link->State().Objects();
  ASSERT_TRUE(objects.connection);
  EXPECT_EQ(objects.connection->Peer(), pc);
  EXPECT_EQ(objects.control, pc->created[0]);
  EXPECT_EQ(objects.video, pc->created[1]);
  EXPECT_EQ(objects.input, pc->created[2]);
  EXPECT_EQ(objects.clip, pc->created[3]);
  EXPECT_EQ(v.rec->viewerThreadStarts.load(), 1);
  EXPECT_EQ(v.rec->clipChannels, std::vector<std::string>{"clip"});
  // Only control and video are required to have a message handler right after creation.
  EXPECT_TRUE(pc->created[0]->HasMessageHandler());
  EXPECT_TRUE(pc->created[1]->HasMessageHandler());

  EXPECT_FALSE(v.link->State().InputOpen());
  // The input state flips only through the channel's open callback; "(view only)" comes from
  // SetViewOnly above.
  auto out = CapturedLog([&] { pc->created[2]->Open(); });
  EXPECT_TRUE(v.link->State().InputOpen());
  EXPECT_EQ(out, "[viewer] input channel open (view only)\n");

  // Creating the connection does not offer; StartOffer triggers exactly one setLocalDescription.
  EXPECT_EQ(pc->localDescriptionCalls, 0);
  EXPECT_TRUE(v.link->StartOffer());
  EXPECT_EQ(pc->localDescriptionCalls, 1);
}

TEST(SessionPeer, CreationFailures) {
  FakeBackend malformed;
  malformed.malformed = true;
  LinkUnderTest bad(Role::Viewer, malformed);
  // An ICE list that cannot be parsed leaves no connection and does not quit. A failed creation
  // below sets exit code 1 and quits exactly once.
  EXPECT_EQ(bad.link->CreateSessionPeer(Json::array(), false), SessionLink::CreateResult::MalformedIceServers);
  EXPECT_FALSE(bad.link->State().Peer());
  EXPECT_EQ(bad.rec->quits.load(), 0);

  FakeBackend failing;
  failing.failCreate = true;
  LinkUnderTest dead(Role::Viewer, failing);
  EXPECT_EQ(dead.link->CreateSessionPeer(Json::array(), false), SessionLink::CreateResult::Failed);
  EXPECT_EQ(dead.link->State().ExitCode(), 1);
  EXPECT_EQ(dead.rec->quits.load(), 1);
}

TEST(SessionPeer, CreatingAConnectionReplacesThePreviousOne) {
  LinkUnderTest h(Role::Host);
  ASSERT_EQ(h.link->CreateSessionPeer(Json::array(), true), SessionLink::CreateResult::Created);
  auto first = h.Pc();
  // The fake backend records the relayOnly flag of the last creation, so the second call is seen
  // replacing it.
  EXPECT_TRUE(h.rec->lastRelayOnly);
  ASSERT_EQ(h.link->CreateSessionPeer(Json::array(), false), SessionLink::CreateResult::Created);
  EXPECT_NE(h.Pc(), first);
  EXPECT_EQ(h.link->State().Peer(), h.Pc());
  EXPECT_FALSE(h.rec->lastRelayOnly);
  EXPECT_TRUE(h.Pc()->created.empty());  // the host creates no channel
}

TEST(SessionPeer, IceServersOfReadsTheMemberOrAnEmptyList) {
  // A missing member gives an empty array. A member that is not an array is returned unchanged.
  EXPECT_EQ(IceServersOf(Json::object()), Json::array());
  EXPECT_EQ(IceServersOf(Json{{"iceServers", Json::array({Json{{"urls", "stun:a"}}})}}).size(), 1u);
  EXPECT_EQ(IceServersOf(Json{{"iceServers", "x"}}), Json("x"));  // left to the ICE parser to refuse
}

TEST(SessionPeer, LocalDescriptionsAndCandidatesBecomeSignallingMessages) {
  LinkUnderTest v(Role::Viewer);
  v.link->CreateSessionPeer(Json::array(), false);
  auto pc = v.Pc();
  pc->FireLocalDescription({"offer", "v=0\r\n"});
  pc->FireLocalCandidate({"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host", "0"});
  // The expected JSON texts list their keys in alphabetical order, and the candidate's mid is
  // carried through.
  EXPECT_EQ(v.rec->Signals(),
            (std::vector<std::string>{
                R"({"sdp":"v=0\r\n","type":"offer"})",
                R"({"candidate":"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host","mid":"0","type":"candidate"})"}));
}

TEST(SessionPeer, RelayOnlySendsNoCandidateButRelayedOnes) {
  LinkUnderTest h(Role::Host);
  h.link->CreateSessionPeer(Json::array(), true);
  auto pc = h.Pc();
  // Relay-only mode shows in the connection's configuration as well as in what is signalled.
  EXPECT_EQ(pc->config.iceTransportPolicy, rtc::TransportPolicy::Relay);
  pc->FireLocalDescription({"answer", kSdpWithCandidates});
  const char* candidates[] = {
      "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host",
      "candidate:3 1 udp 1686052607 10.0.0.1 50001 typ srflx raddr 127.0.0.1 rport 50000",
      "candidate:2 1 udp 41885439 127.0.0.1 3478 typ relay raddr 0.0.0.0 rport 0",
  };
  for (const char* c : candidates) pc->FireLocalCandidate({c, "0"});
  auto signals = h.rec->Signals();
  // The answer plus the relay candidate; the host and srflx candidates are not sent.
  ASSERT_EQ(signals.size(), 2u);
  auto answer = ParseJsonObject(signals[0]);
  ASSERT_TRUE(answer);
  EXPECT_EQ(GetString(*answer, "type"), "answer");
  const std::string sdp = GetString(*answer, "sdp");
  EXPECT_EQ(sdp.find("a=candidate"), std::string::npos);
  EXPECT_EQ(sdp.find("a=end-of-candidates"), std::string::npos);
  // Stripping removes only candidate lines; the fingerprint and other attributes reach the
  // partner.
  EXPECT_NE(sdp.find("a=fingerprint:sha-256 AA:BB"), std::string::npos);
  auto cand = ParseJsonObject(signals[1]);
  EXPECT_EQ(GetString(*cand, "candidate"), candidates[2]);
}

TEST(SessionPeer, RemoteDescriptionsAreTakenOnlyInTheMatchingRole) {
  struct Case {
    Role role;
    Json message;
    bool taken;
    int localDescriptions;  // the host answers an offer at once
  };
  // A host takes only offers and answers them at once, and a viewer takes only answers. A
  // non-string sdp or a missing sdp is refused in either role.
  const Case cases[] = {
      {Role::Host, {{"type", "offer"}, {"sdp", "v=0"}}, true, 1},
      {Role::Host, {{"type", "answer"}, {"sdp", "v=0"}}, false, 0},
      {Role::Viewer, {{"type", "answer"}, {"sdp", "v=0"}}, true, 0},
      {Role::Viewer, {{"type", "offer"}, {"sdp", "v=0"}}, false, 0},
      {Role::Host, {{"type", "offer"}, {"sdp", 5}}, false, 0},
      {Role::Viewer, {{"type", "answer"}}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.dump());
    LinkUnderTest t(c.role);
    // Before CreateSessionPeer there is no connection, so every message is refused whatever its
    // role.
    EXPECT_FALSE(t.link->OnRemoteDescription(testing_support::Parsed(c.message)));  // no connection yet
    t.link->CreateSessionPeer(Json::array(), false);
    EXPECT_EQ(t.link->OnRemoteDescription(testing_support::Parsed(c.message)), c.taken);
    EXPECT_EQ(t.Pc()->remoteDescriptions.size(), c.taken ? 1u : 0u);
    if (c.taken) {
      EXPECT_EQ(t.Pc()->remoteDescriptions[0].type, GetString(c.message, "type"));
      EXPECT_EQ(t.Pc()->remoteDescriptions[0].sdp, "v=0");
    }
    EXPECT_EQ(t.Pc()->localDescriptionCalls, c.localDescriptions);
  }
}

TEST(SessionPeer, RemoteCandidates) {
  LinkUnderTest v(Role::Viewer);
  // Refused before any connection exists.
  EXPECT_FALSE(v.link->OnRemoteCandidate(testing_support::Parsed({{"type", "candidate"}, {"candidate", "candidate:1"}})));
  v.link->CreateSessionPeer(Json::array(), false);
  EXPECT_TRUE(v.link->OnRemoteCandidate(testing_support::Parsed({{"type", "candidate"}, {"candidate", "candidate:1"}})));
  EXPECT_TRUE(v.link->OnRemoteCandidate(testing_support::Parsed({{"type", "candidate"}, {"candidate", "candidate:2"}, {"mid", "data"}})));
  // A non-string candidate, and a message without one, are refused and not passed on.
  EXPECT_FALSE(v.link->OnRemoteCandidate(testing_support::Parsed({{"type", "candidate"}, {"candidate", 7}, {"mid", "0"}})));
  EXPECT_FALSE(v.link->OnRemoteCandidate(testing_support::Parsed({{"type", "candidate"}})));
  auto& got = v.Pc()->remoteCandidates;
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].candidate, "candidate:1");
  // A candidate without mid gets "0".
  EXPECT_EQ(got[0].mid, "0");
  EXPECT_EQ(got[1].mid, "data");
}

TEST(SessionPeer, StateChangesEndTheSession) {
  struct Case {
    rtc::PeerState state;
    const char* log;
    int ends;
    int32_t code;
  };
  // Only Disconnected, Failed and Closed end the session, each once. Of these, only Failed sets
  // exit code 1 and logs ICE FAILED.
  const Case cases[] = {
      {rtc::PeerState::New, "[pc] state 0\n", 0, 0},
      {rtc::PeerState::Connecting, "[pc] state 1\n", 0, 0},
      {rtc::PeerState::Connected, "[pc] state 2\n", 0, 0},
      {rtc::PeerState::Disconnected, "[pc] state 3\n", 1, 0},
      {rtc::PeerState::Failed, "[pc] state 4\n[result] ICE FAILED\n", 1, 1},
      {rtc::PeerState::Closed, "[pc] state 5\n", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    LinkUnderTest h(Role::Host);
    h.link->CreateSessionPeer(Json::array(), false);
    // Marked active first, so Active() going false shows the end cleared it.
    h.link->State().MarkActive();
    EXPECT_EQ(CapturedLog([&] { h.Pc()->FireState(c.state); }), c.log);
    EXPECT_EQ(h.rec->sessionEndPosts.load(), c.ends);
    EXPECT_EQ(h.rec->releases.load(), c.ends);
    EXPECT_EQ(h.link->State().Ending(), c.ends == 1);
    EXPECT_EQ(h.link->State().Active(), c.ends == 0);
    EXPECT_EQ(h.link->State().ExitCode(), c.code);
  }
}

// After AdvanceEpoch, every callback of the connection made in the old epoch must do nothing.
TEST(SessionPeer, CallbacksOfAnOldSessionAreIgnored) {
  LinkUnderTest h(Role::Host);
  h.link->CreateSessionPeer(Json::array(), false);
  auto old = h.Pc();
  h.link->AdvanceEpoch();
  // BeginSession clears Ending, so a stale end reaching the state would show in the check below.
  h.link->State().BeginSession();  // a new attempt was accepted
  EXPECT_EQ(CapturedLog([&] { old->FireState(rtc::PeerState::Failed); }), "");
  old->FireLocalDescription({"answer", "v=0"});
  old->FireLocalCandidate({"candidate:1 1 udp 1 127.0.0.1 1 typ host", "0"});
  auto ch = std::make_shared<FakeDataChannel>("control");
  old->FireDataChannel(ch);
  EXPECT_EQ(h.rec->sessionEndPosts.load(), 0);
  EXPECT_FALSE(h.link->State().Ending());
  EXPECT_TRUE(h.rec->Signals().empty());
  EXPECT_FALSE(h.link->State().Control());
}

TEST(RequestSessionEnd, ActsOnceAcrossThreads) {
  // Fifty rounds vary the interleaving. Each round, exactly one of two concurrent requests may
  // act.
  for (int round = 0; round < 50; ++round) {
    LinkUnderTest h(Role::Host);
    // The barrier releases both threads together so that the two requests overlap.
    std::barrier start(2);
    std::thread a([&] {
      start.arrive_and_wait();
      h.link->RequestSessionEnd(SessionEndReason::ServerGone);
    });
    std::thread b([&] {
      start.arrive_and_wait();
      h.link->RequestSessionEnd(SessionEndReason::PartnerLeft);
    });
    a.join();
    b.join();
    ASSERT_EQ(h.rec->sessionEndPosts.load(), 1);
    ASSERT_EQ(h.rec->releases.load(), 1);
    const int32_t code = h.link->State().ExitCode();
    // Either request may win: ServerGone gives 1 and PartnerLeft gives 0.
    ASSERT_TRUE(code == 0 || code == 1);
  }
}

TEST(RequestSessionEnd, ViewerReportsANormalEndAndQuits) {
  LinkUnderTest normal(Role::Viewer);
  normal.link->RequestSessionEnd(SessionEndReason::ViewerClosed);
  // The first request decides the outcome; this later ServerGone changes neither report, code nor
  // quits.
  normal.link->RequestSessionEnd(SessionEndReason::ServerGone);
  EXPECT_EQ(normal.rec->Reports(), std::vector<std::string>{"closed"});
  EXPECT_EQ(normal.rec->quits.load(), 1);
  EXPECT_EQ(normal.link->State().ExitCode(), 0);
  // A viewer neither releases input nor posts a session end.
  EXPECT_EQ(normal.rec->releases.load(), 0);
  EXPECT_EQ(normal.rec->sessionEndPosts.load(), 0);

  LinkUnderTest failed(Role::Viewer);
  // ServerGone alone shows no status but still quits, with code 1.
  failed.link->RequestSessionEnd(SessionEndReason::ServerGone);
  EXPECT_TRUE(failed.rec->Reports().empty());
  EXPECT_EQ(failed.rec->quits.load(), 1);
  EXPECT_EQ(failed.link->State().ExitCode(), 1);
}

// Each reason's exit code, the viewer's status and the log line, as users and
// the end-to-end tests read them.
TEST(RequestSessionEnd, EachReasonEndsWithItsCodeStatusAndLogLine) {
  struct Case {
    SessionEndReason reason;
    int32_t code;
    std::vector<std::string> reports;  // the viewer's
    const char* log;
  };
  const Case cases[] = {
      {SessionEndReason::ViewerClosed, 0, {"closed"}, ""},
      {SessionEndReason::PartnerLeft, 0, {"closed"}, ""},
      {SessionEndReason::HostDisconnected, 0, {"closed"}, "Host disconnected via banner.\n"},
      {SessionEndReason::ConnectionLost, 0, {"closed"}, ""},
      {SessionEndReason::ConnectionFailed, 1, {}, "[result] ICE FAILED\n"},
      {SessionEndReason::ConnectionNotCreated, 1, {}, "[pc] could not create the peer connection\n"},
      {SessionEndReason::ChannelsNotCreated, 1, {}, "[pc] could not create the data channels\n"},
      {SessionEndReason::VerificationTimedOut, 1, {"security check failed"}, "[e2e] verification timed out\n"},
      {SessionEndReason::VerificationFailed, 1, {"security check failed - connection aborted"},
       "[e2e] MISMATCH - possible man-in-the-middle, aborting\n"},
      {SessionEndReason::StreamFailed, 1, {}, ""},
      {SessionEndReason::ServerError, 1, {}, ""},
      {SessionEndReason::ServerGone, 1, {}, ""},
  };
  // The case list must have exactly as many rows as kSessionEndTable, so a reason added to the
  // table without a case here fails the test.
  ASSERT_EQ(std::size(cases), kSessionEndTable.size());
  for (size_t i = 0; i < kSessionEndTable.size(); ++i) {
    // One row per reason, found by SessionEndInfoOf.
    EXPECT_EQ(&SessionEndInfoOf(kSessionEndTable[i].reason), &kSessionEndTable[i]);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    LinkUnderTest v(Role::Viewer);
    EXPECT_EQ(CapturedLog([&] { v.link->RequestSessionEnd(c.reason); }), c.log);
    EXPECT_EQ(v.link->State().ExitCode(), c.code);
    EXPECT_EQ(v.rec->Reports(), c.reports);
    EXPECT_EQ(v.rec->quits.load(), 1);
    // A later request still writes its line, and changes nothing else.
    EXPECT_EQ(CapturedLog([&] { v.link->RequestSessionEnd(c.reason); }), c.log);
    EXPECT_EQ(v.rec->Reports(), c.reports);
    EXPECT_EQ(v.rec->quits.load(), 1);

    LinkUnderTest h(Role::Host);  // the host shows no status, releases held input
    h.link->State().MarkActive();
    // The host's log output is not checked.
    CapturedLog([&] { h.link->RequestSessionEnd(c.reason); });
    EXPECT_EQ(h.link->State().ExitCode(), c.code);
    EXPECT_FALSE(h.link->State().Active());
    EXPECT_TRUE(h.link->State().Ending());
    EXPECT_TRUE(h.rec->Reports().empty());
    EXPECT_EQ(h.rec->releases.load(), 1);
    EXPECT_EQ(h.rec->sessionEndPosts.load(), 1);
  }
}

// The host's lifecycle: a new attempt may end again, a shutdown counts as an
// end that posts nothing.
TEST(SessionState, LifecycleOperations) {
  LinkUnderTest h(Role::Host);
  SessionState& state = h.link->State();
  EXPECT_FALSE(state.Ending());
  EXPECT_FALSE(state.Active());
  state.MarkActive();
  EXPECT_TRUE(state.Active());
  h.link->RequestSessionEnd(SessionEndReason::PartnerLeft);
  EXPECT_TRUE(state.Ending());
  EXPECT_TRUE(state.EndingFlag().load());
  // The epoch starts at 0 on a fresh link, and one advance makes it 1.
  h.link->AdvanceEpoch();
  EXPECT_EQ(state.Epoch(), 1u);
  // Clears Ending, so the next request ends the session again and a second post follows.
  state.BeginSession();
  EXPECT_FALSE(state.Ending());
  h.link->RequestSessionEnd(SessionEndReason::ServerGone);
  EXPECT_EQ(h.rec->sessionEndPosts.load(), 2);
  EXPECT_EQ(state.ExitCode(), 1);
  state.BeginSession();
  // Sets Ending, so the next request finds it set and posts nothing.
  state.BeginShutdown();
  EXPECT_TRUE(state.Ending());
  h.link->RequestSessionEnd(SessionEndReason::PartnerLeft);
  EXPECT_EQ(h.rec->sessionEndPosts.load(), 2);  // nothing posted during a shutdown
}

TEST(HostChannels, IncomingChannelsAreSortedByLabel) {
  LinkUnderTest h(Role::Host);
  h.link->CreateSessionPeer(Json::array(), false);
  auto pc = h.Pc();

  // Created already open, so the open log line appears as soon as the channel is delivered.
  auto input = std::make_shared<FakeDataChannel>("input", true);
  auto out = CapturedLog([&] { pc->FireDataChannel(input); });
  EXPECT_EQ(out, "[host] input channel open; remote control enabled while banner shown\n");
  // Nothing of an unverified partner reaches the injector.
  input->Deliver("\x01\x01", true);
  EXPECT_TRUE(h.rec->injected.empty());
  // Once verified, binary input reaches the injector; the text message is still dropped.
  h.link->E2e().peerVerified = true;
  input->Deliver("\x01\x02", true);
  input->Deliver("text", false);
  EXPECT_EQ(h.rec->injected, std::vector<std::string>{"\x01\x02"});

  auto clip = std::make_shared<FakeDataChannel>("clip", true);
  pc->FireDataChannel(clip);
  EXPECT_EQ(h.rec->clipChannels, std::vector<std::string>{"clip"});

  auto odd = std::make_shared<FakeDataChannel>("something else");
  pc->FireDataChannel(odd);
  // An unknown label is taken as the control channel and given a handler, as the objects checked
  // below show.
  EXPECT_TRUE(odd->HasMessageHandler());

  auto objects = h.link->State().Objects();
  EXPECT_EQ(objects.input, input);
  EXPECT_EQ(objects.clip, clip);
  EXPECT_EQ(objects.control, odd);
  // No video channel was delivered, so the slot stays empty.
  EXPECT_FALSE(objects.video);
}

TEST(HostChannels, StreamingIsAskedForWhenTheVideoChannelIsOpen) {
  LinkUnderTest h(Role::Host);
  h.link->CreateSessionPeer(Json::array(), false);
  auto later = std::make_shared<FakeDataChannel>("video");
  // Delivered closed, so streaming waits for the open callback.
  h.Pc()->FireDataChannel(later);
  EXPECT_EQ(h.rec->streamingStarts.load(), 0);
  later->Open();
  EXPECT_EQ(h.rec->streamingStarts.load(), 1);
  EXPECT_EQ(h.link->State().Video(), later);

  LinkUnderTest h2(Role::Host);
  h2.link->CreateSessionPeer(Json::array(), false);
  auto already = std::make_shared<FakeDataChannel>("video", true);
  // Delivered already open, so streaming is requested at delivery.
  h2.Pc()->FireDataChannel(already);
  EXPECT_EQ(h2.rec->streamingStarts.load(), 1);
  already->Open();  // a late open callback does not ask twice
  EXPECT_EQ(h2.rec->streamingStarts.load(), 1);
}

TEST(ReportPath, NamesThePathFromTheSelectedPair) {
  struct Case {
    const char* local;
    const char* remote;
    const char* log;
    const char* path;
  };
  // RELAY when either end is relay, DIRECT otherwise. An unrecognised local type is logged as
  // "unknown".
  const Case cases[] = {
      {"host", "host", "[ice] selected pair: local=host remote=host\n[result] PATH = DIRECT (P2P)\n", "DIRECT"},
      {"srflx", "prflx", "[ice] selected pair: local=srflx remote=prflx\n[result] PATH = DIRECT (P2P)\n", "DIRECT"},
      {"host", "relay", "[ice] selected pair: local=host remote=relay\n[result] PATH = RELAY (Morvanta TURN)\n",
       "RELAY"},
      {"weird", "relay", "[ice] selected pair: local=unknown remote=relay\n[result] PATH = RELAY (Morvanta TURN)\n",
       "RELAY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    LinkUnderTest v(Role::Viewer);
    v.link->CreateSessionPeer(Json::array(), false);
    v.Pc()->selectedPair = rtc::CandidatePair{{c.local, "127.0.0.1:1"}, {c.remote, "127.0.0.1:2"}};
    // Starts at "connecting" and becomes the path name only after ReportPath.
    EXPECT_EQ(v.link->State().PathStatus(), "connecting");
    EXPECT_EQ(CapturedLog([&] { v.link->ReportPath(); }), c.log);
    EXPECT_EQ(v.link->State().PathStatus(), c.path);
    EXPECT_EQ(v.rec->Signals().back(), std::string(R"({"type":"path","path":")") + c.path + R"("})");  // fixed text, type first
    // The viewer also gets a status combining "connected - " and the path.
    EXPECT_EQ(v.rec->Reports(), std::vector<std::string>{std::string("connected - ") + c.path});
  }

  // Without a selected pair, ReportPath logs nothing, sends nothing and leaves the status at
  // "connecting".
  LinkUnderTest none(Role::Host);
  none.link->CreateSessionPeer(Json::array(), false);
  EXPECT_EQ(CapturedLog([&] { none.link->ReportPath(); }), "");
  EXPECT_TRUE(none.rec->Signals().empty());
  EXPECT_EQ(none.link->State().PathStatus(), "connecting");
}

TEST(HostSessionEnd, ClosesEverythingAfterTheStreamThreadEnded) {
  LinkUnderTest h(Role::Host);
  h.link->CreateSessionPeer(Json::array(), false);
  auto pc = h.Pc();
  auto control = std::make_shared<FakeDataChannel>("control", true);
  auto video = std::make_shared<FakeDataChannel>("video", true);
  auto clip = std::make_shared<FakeDataChannel>("clip", true);
  pc->FireDataChannel(control);
  pc->FireDataChannel(video);
  pc->FireDataChannel(clip);
  h.link->State().SetPathStatus("DIRECT");
  // Gives the link some end-to-end state, so the reset below has something to clear.
  const std::array<uint8_t, 32> key{};
  h.link->SetE2eContext(key, "00", "11");
  h.link->E2e().peerVerified = true;

  std::atomic<bool> streamMayEnd{false};
  std::atomic<bool> closedBeforeStreamEnded{false};
  // Plays the stream thread and records whether video or the connection was closed before it was
  // allowed to end.
  std::thread stream([&] {
    while (!streamMayEnd) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    closedBeforeStreamEnded = video->closed.load() || pc->closed.load();
  });

  // Taken before the advance to show that exactly one advance happened.
  const uint32_t epoch = h.link->State().Epoch();
  h.link->AdvanceEpoch();
  h.link->CloseClipChannelDetached();
  // The detached calls return without waiting; the closing happens on other threads.
  h.link->CloseSessionDetached(std::move(stream));
  // The state is reset at once, before any detached close has run.
  h.link->ResetAfterSessionEnd();
  EXPECT_EQ(h.link->State().Epoch(), epoch + 1);
  EXPECT_FALSE(h.link->State().Objects().connection);
  EXPECT_FALSE(h.link->State().Objects().clip);
  EXPECT_EQ(h.link->State().PathStatus(), "connecting");
  EXPECT_FALSE(h.link->PeerVerified());
  EXPECT_EQ(h.link->E2e().SafetyCode(), "");

  EXPECT_TRUE(WaitFor([&] { return clip->closed.load(); }));
  // A short grace period shows that the connection stays open while the stream thread runs, though
  // the clip channel is already closed.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(pc->closed);
  streamMayEnd = true;
  // Once the stream thread may end, the connection and the remaining channels close.
  EXPECT_TRUE(WaitFor([&] { return pc->closed.load() && control->closed.load() && video->closed.load(); }));
  EXPECT_FALSE(closedBeforeStreamEnded);
}

}  // namespace
}  // namespace morvanta
