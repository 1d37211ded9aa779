#include "session/viewer_flow.h"

#include <gtest/gtest.h>

#include "session/password.h"

using namespace morvanta;

namespace {

struct ViewerFlowTest : ::testing::Test {
  std::vector<Json> sent;
  std::vector<std::string> reports;
  std::vector<std::string> e2e;
  bool peer = false;
  std::vector<Json> offers;
  Json filesIce;
  bool filesStarted = false;
  bool filesConnection = false;
  std::vector<std::string> sessionSignals, filesSignals;
  std::vector<int> ends;
  int socketErrors = 0;
  ViewerIdentity id{"111222333", "444555666", std::string(64, 's'), std::string(32, 'k'), true};
  std::unique_ptr<ViewerFlow> flow;

  void SetUp() override {
    ViewerFlowHooks h;
    h.send = [this](const std::string& t) {
      sent.push_back(*ParseJson(t));
      return true;
    };
    h.report = [this](const std::string& t) { reports.push_back(t); };
    h.setE2eContext = [this](const std::string& k, const std::string& nh, const std::string& nv) {
      e2e = {k, nh, nv};
    };
    h.hasSessionPeer = [this] { return peer; };
    h.createSessionPeerAndOffer = [this](const Json& list) {
      offers.push_back(list);
      peer = true;
    };
    h.setFilesIceServers = [this](const Json& l) { filesIce = l; };
    h.hasFilesIceServers = [this] { return !filesIce.is_null(); };
    h.startFilesConnection = [this] { filesStarted = true; };
    h.sessionSignal = [this](const SigMessage& m) { sessionSignals.push_back(m.typeText); };
    h.hasFilesConnection = [this] { return filesConnection; };
    h.filesSignal = [this](const SigMessage& m) { filesSignals.push_back(m.typeText); };
    h.requestSessionEnd = [this](int code) { ends.push_back(code); };
    h.endOnSocketError = [this] { ++socketErrors; };
    flow = std::make_unique<ViewerFlow>(id, h);
  }
};

TEST_F(ViewerFlowTest, HelloChallengeProofAcceptInOrder) {
  flow->OnSocketOpen();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(DumpCompact(sent[0]), R"({"dev":"444555666","secret":")" + std::string(64, 's') +
                                      R"(","type":"hello","ver":"0.7.4"})");
  // An accept before any proof is ignored.
  flow->OnSocketMessage(R"({"type":"accept"})");
  EXPECT_TRUE(offers.empty());

  std::string nh = "00112233445566778899aabbccddeeff";
  flow->OnSocketMessage(R"({"type":"auth-challenge","nh":"short"})");
  EXPECT_EQ(sent.size(), 1u);
  flow->OnSocketMessage(R"({"type":"auth-challenge","nh":")" + nh + R"("})");
  ASSERT_EQ(sent.size(), 2u);
  const Json& proof = sent[1];
  EXPECT_EQ(proof["type"], "auth-proof");
  EXPECT_EQ(proof["relay"], true);
  std::string nv = proof["nv"];
  EXPECT_EQ(proof["proof"], ComputeProof(id.viewerKey, id.targetId, id.fromId, nh, nv));
  EXPECT_EQ(e2e, (std::vector<std::string>{id.viewerKey, nh, nv}));

  flow->OnSocketMessage(R"({"type":"accept"})");
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0], Json::array());
  EXPECT_EQ(filesIce[0]["urls"], kDefaultFilesStun);
  EXPECT_TRUE(filesStarted);
  flow->OnSocketMessage(R"({"type":"accept"})");
  flow->OnSocketMessage(R"({"type":"auth-challenge","nh":")" + nh + R"("})");
  EXPECT_EQ(offers.size(), 1u);
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_EQ(reports, (std::vector<std::string>{"contacting partner", "waiting for partner to accept",
                                               "accepted, connecting"}));
}

TEST_F(ViewerFlowTest, ErrorsAndEndings) {
  flow->OnSocketMessage(R"({"type":"error","message":")" + std::string(250, 'e') + R"("})");
  EXPECT_EQ(reports.back(), std::string(200, 'e'));
  flow->OnSocketMessage(R"({"type":"peer-left"})");
  EXPECT_EQ(ends, (std::vector<int>{1, 0}));
  flow->OnSocketError("connection lost (5)");
  EXPECT_EQ(reports.back(), "server refused or unreachable");
  EXPECT_EQ(socketErrors, 1);
  // Dropped: not JSON, not an object, too long.
  flow->OnSocketMessage("not json");
  flow->OnSocketMessage("[1]");
  flow->OnSocketMessage(R"({"type":"error","message":")" + std::string(70000, 'x') + R"("})");
  EXPECT_EQ(ends.size(), 2u);
}

// Connection messages reach their connection only once it exists and only
// in the kinds the viewer receives.
TEST_F(ViewerFlowTest, ConnectionMessagesNeedTheirConnection) {
  const char* messages[] = {
      R"({"type":"answer","sdp":"v=0"})", R"({"type":"candidate","candidate":"c"})",
      R"({"type":"offer","sdp":"v=0"})",  R"({"type":"answer"})",
      R"({"type":"f-answer","sdp":"v=0"})", R"({"type":"f-candidate","candidate":"c"})",
      R"({"type":"f-offer","sdp":"v=0"})", R"({"type":"f-other"})",
  };
  for (const char* m : messages) flow->OnSocketMessage(m);
  EXPECT_TRUE(sessionSignals.empty());
  EXPECT_EQ(filesSignals, std::vector<std::string>{"f-offer"});
  peer = true;
  filesConnection = true;
  for (const char* m : messages) flow->OnSocketMessage(m);
  EXPECT_EQ(sessionSignals, (std::vector<std::string>{"answer", "candidate"}));
  EXPECT_EQ(filesSignals, (std::vector<std::string>{"f-offer", "f-answer", "f-candidate", "f-offer"}));
}

// A wiring fault (here: no way to report) is logged as such, never as a
// malformed message.
TEST_F(ViewerFlowTest, AMissingHandlerIsNotAMalformedMessage) {
  ViewerFlowHooks h;
  h.requestSessionEnd = [this](int code) { ends.push_back(code); };
  ViewerFlow bare(id, h);
  ::testing::internal::CaptureStdout();
  bare.OnSocketMessage(R"({"type":"error","message":"x"})");
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(log, "[sig] server error: x\n[sig] handler fault on error: bad_function_call\n");
}

}  // namespace
