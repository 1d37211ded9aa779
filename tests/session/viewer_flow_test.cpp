/*
 * Drives a ViewerFlow through its socket entry points (open, message, error) and checks what it
 * does through its ports, which a Recorder implements by storing every call. The fixture builds a
 * fresh Recorder and flow for each test and binds reference members to the recorder's fields, so
 * assertions read them directly. The tests cover the hello, challenge, proof and accept order;
 * error and ending messages; which connection messages reach which connection; a session driver
 * that has already been destroyed; and a port that throws. Log output is captured where the log
 * line itself is the expected behaviour.
 */
#include "session/viewer_flow.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "session/password.h"
#include "support/log_capture.h"

using namespace morvanta;

namespace {

// Records everything the flow does through its ports.
struct Recorder final : SignalSender, ViewerLocalUser, ViewerSessionDriver {
  // Each outgoing text is parsed back into Json, so tests can compare single fields or the compact
  // dump.
  std::vector<Json> sent;
  std::vector<std::string> reports;
  std::vector<std::string> e2e;
  bool peer = false;
  // One entry per CreateSessionPeerAndOffer call, so its size counts how often the flow asked for
  // a peer.
  std::vector<Json> offers;
  // Stays null until SetFilesIceServers, which is what HasFilesIceServers reports.
  Json filesIce;
  bool filesStarted = false;
  bool filesConnection = false;
  std::vector<std::string> sessionSignals, filesSignals;
  std::vector<SessionEndReason> ends;
  int socketErrors = 0;
  // When set, Report throws before recording anything.
  bool reportThrows = false;

  // Always returns true, so the flow sees every send succeed.
  bool SendSignal(const std::string& t) override {
    sent.push_back(*ParseJson(t));
    return true;
  }
  void Report(const std::string& t) override {
    if (reportThrows) throw std::bad_function_call();
    reports.push_back(t);
  }
  void SetE2eContext(const std::string& k, const std::string& nh, const std::string& nv) override {
    e2e = {k, nh, nv};
  }
  bool HasSessionPeer() override { return peer; }
  // Also sets peer, so HasSessionPeer answers true from then on.
  void CreateSessionPeerAndOffer(const Json& list) override {
    offers.push_back(list);
    peer = true;
  }
  void SetFilesIceServers(const Json& l) override { filesIce = l; }
  bool HasFilesIceServers() override { return !filesIce.is_null(); }
  void StartFilesConnection() override { filesStarted = true; }
  void ApplySessionSignal(const SigMessage& m) override { sessionSignals.push_back(m.typeText); }
  bool HasFilesConnection() override { return filesConnection; }
  void ApplyFilesSignal(const SigMessage& m) override { filesSignals.push_back(m.typeText); }
  void RequestSessionEnd(SessionEndReason reason) override { ends.push_back(reason); }
  void EndOnSocketError() override { ++socketErrors; }
};

// rec is declared first, so it exists before the reference members below are bound to its fields.
struct ViewerFlowTest : ::testing::Test {
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::vector<Json>& sent = rec->sent;
  std::vector<std::string>& reports = rec->reports;
  std::vector<std::string>& e2e = rec->e2e;
  bool& peer = rec->peer;
  std::vector<Json>& offers = rec->offers;
  Json& filesIce = rec->filesIce;
  bool& filesStarted = rec->filesStarted;
  bool& filesConnection = rec->filesConnection;
  std::vector<std::string>& sessionSignals = rec->sessionSignals;
  std::vector<std::string>& filesSignals = rec->filesSignals;
  std::vector<SessionEndReason>& ends = rec->ends;
  int& socketErrors = rec->socketErrors;
  // The second id goes out as "dev" in the hello, and the 64-character value as its "secret".
  ViewerIdentity id{"111222333", "444555666", std::string(64, 's'), std::string(32, 'k'), true};
  std::unique_ptr<ViewerFlow> flow;

  // The recorder is passed by reference as sender and local user, and as a shared_ptr for the
  // session driver.
  void SetUp() override { flow = std::make_unique<ViewerFlow>(id, ViewerFlowPorts{*rec, *rec, rec}); }
};

TEST_F(ViewerFlowTest, HelloChallengeProofAcceptInOrder) {
  flow->OnSocketOpen();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(DumpCompact(sent[0]), R"({"dev":"444555666","secret":")" + std::string(64, 's') +
                                      R"(","type":"hello","ver":"0.7.4"})");
  // An accept before any proof is ignored.
  flow->OnSocketMessage(R"({"type":"accept"})");
  EXPECT_TRUE(offers.empty());

  // 32 hex characters; the "short" value in the next challenge is rejected, because nothing more
  // is sent.
  std::string nh = "00112233445566778899aabbccddeeff";
  flow->OnSocketMessage(R"({"type":"auth-challenge","nh":"short"})");
  EXPECT_EQ(sent.size(), 1u);
  flow->OnSocketMessage(R"({"type":"auth-challenge","nh":")" + nh + R"("})");
  ASSERT_EQ(sent.size(), 2u);
  const Json& proof = sent[1];
  EXPECT_EQ(proof["type"], "auth-proof");
  EXPECT_EQ(proof["relay"], true);
  // nv is chosen by the flow, so the test reads it from the proof in order to recompute the
  // expected proof.
  std::string nv = proof["nv"];
  EXPECT_EQ(proof["proof"], ComputeProof(id.viewerKey, id.targetId, id.fromId, nh, nv));
  // The context receives the viewer key, the server's nh and the flow's nv, in that order.
  EXPECT_EQ(e2e, (std::vector<std::string>{id.viewerKey, nh, nv}));

  // Only an accept after a proof starts the peer, here with an empty ICE list, and sets the files
  // ICE list to the default STUN entry.
  flow->OnSocketMessage(R"({"type":"accept"})");
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0], Json::array());
  EXPECT_EQ(filesIce[0]["urls"], kDefaultFilesStun);
  EXPECT_TRUE(filesStarted);
  // A second accept and a repeated challenge change nothing: still one offer and two sends.
  flow->OnSocketMessage(R"({"type":"accept"})");
  flow->OnSocketMessage(R"({"type":"auth-challenge","nh":")" + nh + R"("})");
  EXPECT_EQ(offers.size(), 1u);
  EXPECT_EQ(sent.size(), 2u);
  // One report each from the open, the proof and the accept.
  EXPECT_EQ(reports, (std::vector<std::string>{"contacting partner", "waiting for partner to accept",
                                               "accepted, connecting"}));
}

TEST_F(ViewerFlowTest, ErrorsAndEndings) {
  // The error text is cut to 200 characters in the report, and the error ends the session as
  // ServerError.
  flow->OnSocketMessage(R"({"type":"error","message":")" + std::string(250, 'e') + R"("})");
  EXPECT_EQ(reports.back(), std::string(200, 'e'));
  flow->OnSocketMessage(R"({"type":"peer-left"})");
  EXPECT_EQ(ends, (std::vector<SessionEndReason>{SessionEndReason::ServerError, SessionEndReason::PartnerLeft}));
  // The reported text is fixed whatever detail the socket gives, and EndOnSocketError runs once.
  flow->OnSocketError("connection lost (5)");
  EXPECT_EQ(reports.back(), "server refused or unreachable");
  EXPECT_EQ(socketErrors, 1);
  // Dropped: not JSON, not an object, too long.
  flow->OnSocketMessage("not json");
  flow->OnSocketMessage("[1]");
  flow->OnSocketMessage(R"({"type":"error","message":")" + std::string(70000, 'x') + R"("})");
  // Still two endings: the dropped oversized error message did not end the session.
  EXPECT_EQ(ends.size(), 2u);
}

// Connection messages reach their connection only once it exists and only
// in the kinds the viewer receives.
TEST_F(ViewerFlowTest, ConnectionMessagesNeedTheirConnection) {
  // Session kinds first (including an answer without sdp), then files kinds (including an unknown
  // f- kind).
  const char* messages[] = {
      R"({"type":"answer","sdp":"v=0"})", R"({"type":"candidate","candidate":"c"})",
      R"({"type":"offer","sdp":"v=0"})",  R"({"type":"answer"})",
      R"({"type":"f-answer","sdp":"v=0"})", R"({"type":"f-candidate","candidate":"c"})",
      R"({"type":"f-offer","sdp":"v=0"})", R"({"type":"f-other"})",
  };
  // With no session peer and no files connection, only f-offer gets through, so an f-offer needs
  // no existing files connection.
  for (const char* m : messages) flow->OnSocketMessage(m);
  EXPECT_TRUE(sessionSignals.empty());
  EXPECT_EQ(filesSignals, std::vector<std::string>{"f-offer"});
  peer = true;
  filesConnection = true;
  for (const char* m : messages) flow->OnSocketMessage(m);
  // Only the answer with an sdp and the candidate reach the session; the offer and the answer
  // without sdp never do.
  EXPECT_EQ(sessionSignals, (std::vector<std::string>{"answer", "candidate"}));
  // Each files kind except f-other reaches the files connection once it exists.
  EXPECT_EQ(filesSignals, (std::vector<std::string>{"f-offer", "f-answer", "f-candidate", "f-offer"}));
}

// The socket's thread may run a handler while the shutdown proceeds: once the
// session has gone, the flow still speaks to the server and the user but
// reaches nothing of the session.
TEST_F(ViewerFlowTest, ASessionThatHasGoneIsNotReached) {
  // `gone` is the driver's only owner; after the reset the flow holds nothing that keeps it alive.
  auto gone = std::make_shared<Recorder>();
  Recorder outside;
  ViewerFlow late(id, ViewerFlowPorts{outside, outside, gone});
  std::weak_ptr<Recorder> watch = gone;
  gone.reset();
  ASSERT_TRUE(watch.expired()) << "any call into it would now be a use after free";
  late.OnSocketOpen();
  late.OnSocketMessage(R"({"type":"auth-challenge","nh":"00112233445566778899aabbccddeeff"})");
  late.OnSocketMessage(R"({"type":"peer-left"})");
  late.OnSocketError("connection lost (5)");
  // The challenge produced no proof, only the hello was sent.
  EXPECT_EQ(outside.sent.size(), 1u) << "hello only: a gone session counts as connected";
  // peer-left adds no report here, but the socket error still reports to the user.
  EXPECT_EQ(outside.reports, (std::vector<std::string>{"contacting partner", "server refused or unreachable"}));
}

// A fault of what the flow calls (here: the report throws) is logged as
// such, never as a malformed message.
TEST_F(ViewerFlowTest, AFaultingPortIsNotAMalformedMessage) {
  rec->reportThrows = true;
  morvanta::testing::LogCapture capture;
  flow->OnSocketMessage(R"({"type":"error","message":"x"})");
  const std::string log = capture.Text();
  // The server error is logged before the throwing report call, then a second line names the
  // handler and the exception.
  EXPECT_EQ(log, "[sig] server error: x\n[sig] handler fault on error: bad_function_call\n");
}

}  // namespace
