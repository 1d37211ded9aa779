/*
 * Exercises the host side of an incoming connection through a fake that implements every port the
 * controller uses: sending signals, the local user's prompt and status, the session driver and the
 * password door. Each test feeds signalling messages through the same parse step the app uses,
 * then checks what the fake recorded. Together the tests cover the auth-request, auth-challenge,
 * auth-proof exchange, the user's accept or reject, ICE setup, forwarding of session and files
 * messages, and teardown. The controller reads time from a lambda over the fixture's `now`, so
 * tests move the clock by adding to it. Re-entrant messages are injected through `duringPrompt`
 * while the prompt is open.
 */
#include "session/host_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "session/password.h"
#include "support/log_capture.h"

using namespace morvanta;

namespace {

constexpr const char kOwnId[] = "111222333";
constexpr const char kViewer[] = "444555666";
// Key the fake door returns for the current password; Proof uses it when asked for a right proof,
// so only those proofs match.
const std::string kKey(32, '\x42');
// Viewer nonce used in every proof, 32 hex characters like the host's challenge nonce.
const std::string kNv = "0123456789abcdef0123456789abcdef";

// Hands `message` to the controller as the app does: serialised, parsed, and
// dropped when it is not a JSON object.
void Receive(HostController& c, const Json& message) {
  SigMessage m;
  if (ParseSignalMessage(message.dump(), m)) c.HandleSignalMessage(m);
}

// Records everything the controller does through its ports.
struct Fake final : SignalSender, HostLocalUser, HostSessionDriver, HostPasswordDoor {
  // Parsed copies of every signal the controller sent, in order; tests read the last one's type
  // and nh.
  std::vector<Json> sent;
  std::vector<std::string> statuses, notices, rotations;
  // Running count of wrong passwords; the controller gets the new value back from
  // CountWrongPassword.
  int wrong = 0;
  bool promptIsOpen = false;
  // What the user clicks in the prompt, and whether the files box is left ticked.
  bool answer = true;
  bool filesBox = true;
  int prompts = 0;
  std::string promptText;
  // Runs while promptIsOpen is true, so a test can deliver messages or close the socket as if the
  // prompt's own loop had dispatched them.
  std::function<void()> duringPrompt;
  int closePromptCalls = 0;
  std::vector<std::string> e2e;
  std::vector<bool> sessionFilesAllowed;
  std::vector<std::pair<Json, bool>> peers;
  std::vector<SessionEndReason> endRequests;
  int teardowns = 0;
  int banners = 0, activations = 0, bannersHidden = 0;
  std::vector<Json> filesMessages, sessionMessages;
  Json filesIce;
  bool filesConnection = false;
  // Makes SendSignal throw, to check how a faulting port is logged.
  bool sendThrows = false;
  // Signalling state handed over as the fifth port; tests set and read reconnectCount on it.
  HostSignalling server;

  HostControllerPorts Ports() { return {*this, *this, *this, *this, server}; }

  // --- SignalSender
  bool SendSignal(const std::string& t) override {
    if (sendThrows) throw std::bad_function_call();
    sent.push_back(*ParseJson(t));
    return true;
  }
  // --- HostPasswordDoor
  std::string KeyForCurrentPassword() override { return kKey; }
  // Pre-increment returns the count including this failure, so the third wrong proof sees 3.
  int CountWrongPassword() override { return ++wrong; }
  void RotatePassword(const std::string& r) override {
    rotations.push_back(r);
    // Resetting the count on rotation is why the fourth wrong proof in the counting test gets the
    // first-failure notice again.
    wrong = 0;
  }
  // --- HostLocalUser
  void SetStatus(const std::string& s) override { statuses.push_back(s); }
  void PostNotice(const std::string& s) override { notices.push_back(s); }
  bool AskIncomingConnection(const std::string& text, bool& files) override {
    ++prompts;
    promptText = text;
    promptIsOpen = true;
    // PromptOpen() reports true only during this callback, which is how re-entrant handlers see an
    // open prompt.
    if (duringPrompt) duringPrompt();
    promptIsOpen = false;
    files = filesBox;
    return answer;
  }
  bool PromptOpen() override { return promptIsOpen; }
  void ClosePrompt() override { ++closePromptCalls; }
  void ShowBanner() override { ++banners; }
  void HideBanner() override { ++bannersHidden; }
  // --- HostSessionDriver
  void BeginSession(const std::string& k, const std::string& nh, const std::string& nv, bool files) override {
    e2e = {k, nh, nv};
    sessionFilesAllowed.push_back(files);
  }
  bool CreateSessionPeer(const Json& list, bool relay) override {
    if (!list.is_array()) return false;  // stands for any list the ICE parser refuses
    peers.emplace_back(list, relay);
    return true;
  }
  void MarkSessionActive() override { ++activations; }
  bool HasSessionPeer() override { return !peers.empty(); }
  void ApplySessionSignal(const SigMessage& m) override { sessionMessages.push_back(Json{{"type", m.typeText}}); }
  bool HasFilesConnection() override { return filesConnection; }
  void ApplyFilesSignal(const SigMessage& m) override { filesMessages.push_back(Json{{"type", m.typeText}}); }
  void SetFilesIceServers(const Json& l) override { filesIce = l; }
  void RequestSessionEnd(SessionEndReason reason) override { endRequests.push_back(reason); }
  uint64_t TeardownSession() override {
    // Counted so tests can check that ending a session twice tears it down once.
    ++teardowns;
    return 7;
  }
};

struct ControllerTest : ::testing::Test {
  Fake fake;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  // Declared after fake and now, so both exist before the controller takes their ports and starts
  // reading the clock.
  HostController c{kOwnId, fake.Ports(), [this] { return now; }};

  // Sends an auth-request and returns the nh of the reply, or an empty string when the controller
  // sent nothing.
  std::string Challenge(const std::string& from = kViewer) {
    size_t before = fake.sent.size();
    Receive(c, Json{{"type", "auth-request"}, {"from", from}});
    if (fake.sent.size() == before) return "";
    return fake.sent.back()["nh"].get<std::string>();
  }
  Json Proof(const std::string& nh, bool right, const std::string& from = kViewer) {
    // A wrong proof is keyed with 32 'x' bytes instead of kKey, so it never matches.
    std::string proof = ComputeProof(right ? kKey : std::string(32, 'x'), kOwnId, from, nh, kNv);
    return Json{{"type", "auth-proof"}, {"from", from}, {"nv", kNv}, {"proof", proof}};
  }
  std::string LastType() { return fake.sent.empty() ? "" : fake.sent.back()["type"].get<std::string>(); }
};

TEST_F(ControllerTest, ChallengeOnlyForNineDigitIdsWhenFree) {
  std::string nh = Challenge();
  EXPECT_EQ(nh.size(), 32u);
  // The challenge nonce must be 32 lowercase hex characters.
  EXPECT_TRUE(std::all_of(nh.begin(), nh.end(), [](char ch) { return std::isxdigit(ch) && !std::isupper(ch); }));
  EXPECT_EQ(c.state().pendingFrom, kViewer);
  // Eight or ten digits, a letter or an empty ID get no reply; the sent count stays at one for
  // these and for a request with no from at all.
  for (const char* bad : {"12345678", "1234567890", "12345678a", ""}) EXPECT_EQ(Challenge(bad), "") << bad;
  Receive(c, Json{{"type", "auth-request"}});
  EXPECT_EQ(fake.sent.size(), 1u);
}

TEST_F(ControllerTest, WrongPasswordsCountNotifyAndRotateOnTheThird) {
  // Four rounds: the first two only notify, the third also rotates the password, and the fourth
  // counts from one again.
  for (int i = 1; i <= 4; ++i) {
    Receive(c, Proof(Challenge(), false));
    EXPECT_EQ(LastType(), "auth-fail");
    EXPECT_EQ(fake.statuses.back(), "Rejected a wrong password from 444 555 666");
  }
  ASSERT_EQ(fake.notices.size(), 4u);
  EXPECT_EQ(fake.notices[0], "A connection attempt from 444 555 666 used a wrong password.");
  EXPECT_EQ(fake.notices[1], fake.notices[0]);
  EXPECT_EQ(fake.notices[2], "Several wrong passwords were tried for this PC. The password was changed.");
  EXPECT_EQ(fake.notices[3], fake.notices[0]);  // a new count after the rotation
  EXPECT_EQ(fake.rotations, std::vector<std::string>{"3 wrong passwords"});
  // A wrong proof never reaches the user's prompt.
  EXPECT_EQ(fake.prompts, 0);
}

TEST_F(ControllerTest, MalformedOrForeignProofsAreIgnoredAndKeepTheChallenge) {
  std::string nh = Challenge();
  Json upper = Proof(nh, true);
  std::string p = upper["proof"];
  std::transform(p.begin(), p.end(), p.begin(), ::toupper);
  // Each case breaks one rule: a proof too short, an nv too short, a sender other than the pending
  // one, and an nv that is not a string.
  Json cases[] = {
      Json{{"type", "auth-proof"}, {"from", kViewer}, {"nv", kNv}, {"proof", "abc"}},
      Json{{"type", "auth-proof"}, {"from", kViewer}, {"nv", "00"}, {"proof", Proof(nh, true)["proof"]}},
      Proof(nh, true, "999888777"),
      Json{{"type", "auth-proof"}, {"from", kViewer}, {"nv", 5}, {"proof", Proof(nh, true)["proof"]}},
  };
  for (const auto& m : cases) Receive(c, m);
  EXPECT_EQ(fake.sent.size(), 1u);  // only the challenge
  // None of them consumes the pending nonce.
  EXPECT_EQ(c.state().pendingNonce, nh);
  // Capitals pass the format check but never match.
  upper["proof"] = p;
  Receive(c, upper);
  EXPECT_EQ(LastType(), "auth-fail");
}

TEST_F(ControllerTest, RightProofAskedAcceptedThenIceCreatesTheConnection) {
  std::string nh = Challenge();
  Json proof = Proof(nh, true);
  // The relay flag from the proof reaches CreateSessionPeer later as its second argument.
  proof["relay"] = true;
  fake.filesBox = false;
  // Arrives before any accept, so it must create no peer.
  Receive(c, Json{{"type", "ice"}});  // nothing accepted yet
  Receive(c, proof);
  EXPECT_EQ(fake.promptText,
            "Partner 444 555 666 entered the correct password and wants to connect to this PC and control it."
            "\n\nAccept?");
  EXPECT_EQ(LastType(), "accept");
  EXPECT_EQ(fake.statuses.back(), "Being controlled by 444 555 666 - connecting");
  // BeginSession receives the key and both nonces.
  EXPECT_EQ(fake.e2e, (std::vector<std::string>{kKey, nh, kNv}));
  EXPECT_TRUE(c.state().incomingSession);
  EXPECT_FALSE(c.filesAllowed());
  EXPECT_EQ(fake.sessionFilesAllowed, std::vector<bool>{false}) << "the session serves no files";
  // No peer exists until ice arrives.
  EXPECT_TRUE(fake.peers.empty());

  // The same proof again: the nonce was consumed, nothing happens.
  Receive(c, proof);
  EXPECT_EQ(fake.prompts, 1);
  // A new request during the session is ignored.
  EXPECT_EQ(Challenge("777888999"), "");

  Json list = Json::array({Json{{"urls", "stun:127.0.0.1:3478"}}});
  Receive(c, Json{{"type", "ice"}, {"iceServers", list}});
  ASSERT_EQ(fake.peers.size(), 1u);
  EXPECT_EQ(fake.peers[0].first, list);
  EXPECT_TRUE(fake.peers[0].second);
  // A second ice list after the peer exists creates no second peer.
  Receive(c, Json{{"type", "ice"}, {"iceServers", list}});
  EXPECT_EQ(fake.peers.size(), 1u);

  Receive(c, Json{{"type", "offer"}, {"sdp", "v=0"}});
  Receive(c, Json{{"type", "answer"}, {"sdp", "v=0"}});
  // Only one of the offer and the answer reaches the session driver.
  EXPECT_EQ(fake.sessionMessages.size(), 1u);

  Receive(c, Json{{"type", "peer-left"}});
  // peer-left only requests the end; the teardown waits for the app to call EndIncomingSession.
  EXPECT_EQ(fake.endRequests, std::vector<SessionEndReason>{SessionEndReason::PartnerLeft});
  c.EndIncomingSession();
  c.EndIncomingSession();
  EXPECT_EQ(fake.teardowns, 1);
  EXPECT_EQ(fake.banners, 1);
  EXPECT_EQ(fake.bannersHidden, 1);
  // Ending the session rotates the password once, with the reason "session ended".
  EXPECT_EQ(fake.rotations, std::vector<std::string>{"session ended"});
  EXPECT_EQ(fake.statuses.back(), "Ready - session with 444 555 666 ended");
  EXPECT_TRUE(c.filesAllowed());
  fake.server.reconnectCount = 4;
  // A registration restores the waiting status and clears the reconnect count.
  Receive(c, Json{{"type", "registered"}});
  EXPECT_EQ(fake.statuses.back(), "Ready - waiting for connections (ID 111 222 333)");
  EXPECT_EQ(fake.server.reconnectCount, 0) << "a registration ends the reconnection count";
}

TEST_F(ControllerTest, DenialAndPartnerLeavingDuringThePrompt) {
  fake.answer = false;
  Receive(c, Proof(Challenge(), true));
  EXPECT_EQ(LastType(), "reject");
  EXPECT_EQ(fake.statuses.back(), "Denied connection from 444 555 666");

  fake.duringPrompt = [this] {
    // Re-entrant messages while the prompt's own loop runs.
    EXPECT_EQ(Challenge("777888999"), "");
    Receive(c, Json{{"type", "peer-left"}});
  };
  size_t sent = fake.sent.size();
  Receive(c, Proof(Challenge(), true));
  EXPECT_EQ(fake.sent.size(), sent + 1);  // only the challenge, no accept or reject
  // The partner leaving closes the open prompt, and since no session began, no session end is
  // requested.
  EXPECT_EQ(fake.closePromptCalls, 1);
  EXPECT_EQ(fake.statuses.back(), "Partner left before the request was answered");
  EXPECT_FALSE(c.state().incomingSession);
  EXPECT_TRUE(fake.endRequests.empty());
}

// A viewer that answers the challenge late (or never) does not keep the
// attempt: after 30 s its proof is ignored, right or wrong.
TEST_F(ControllerTest, PendingChallengeExpiresAfterThirtySeconds) {
  struct Case {
    std::chrono::milliseconds after;
    bool right;
    std::string reply;  // "" when the proof is ignored
  } cases[] = {
      {std::chrono::milliseconds(29999), true, "accept"},
      {std::chrono::milliseconds(29999), false, "auth-fail"},
      {std::chrono::milliseconds(30000), true, ""},
      {std::chrono::minutes(10), false, ""},
  };
  // All cases share one controller and one clock. `now` keeps growing, but each round sends a
  // fresh challenge, so only the time since that challenge counts.
  for (const auto& c_ : cases) {
    SCOPED_TRACE(c_.after.count());
    std::string nh = Challenge();
    ASSERT_FALSE(nh.empty());
    size_t sent = fake.sent.size();
    // 29999 ms is the last moment a proof counts; at 30000 it is already late.
    now += c_.after;
    Receive(c, Proof(nh, c_.right));
    if (c_.reply.empty()) {
      EXPECT_EQ(fake.sent.size(), sent);
      EXPECT_EQ(c.state().pendingNonce, "") << "forgotten";
      EXPECT_EQ(c.state().pendingFrom, "");
    } else {
      EXPECT_EQ(LastType(), c_.reply);
    }
    // Clears any accepted session so the next round's request is answered.
    c.EndIncomingSession();
  }
  // Only the first case reached the prompt and only the second counted a wrong password; the late
  // proofs did neither.
  EXPECT_EQ(fake.prompts, 1);
  EXPECT_EQ(fake.wrong, 1);
  // A new request starts a new 30 s.
  std::string nh = Challenge();
  now += std::chrono::seconds(20);
  Receive(c, Proof(nh, false));
  EXPECT_EQ(LastType(), "auth-fail");
}

// The socket closes while the user is asked; the user then accepts. Nothing
// goes to the dead socket, no session is left behind, and the next request
// on the new socket is answered.
TEST_F(ControllerTest, SocketClosingDuringThePromptEndsTheAttempt) {
  fake.answer = true;  // the user clicks Accept after the socket dropped
  // The close arrives while the prompt is still open.
  fake.duringPrompt = [this] { c.OnSignallingClosed(); };
  size_t statuses = fake.statuses.size();
  Receive(c, Proof(Challenge(), true));
  EXPECT_EQ(fake.closePromptCalls, 1);
  // The last signal sent is still the challenge.
  EXPECT_EQ(LastType(), "auth-challenge") << "no accept after the close";
  EXPECT_FALSE(c.state().incomingSession);
  EXPECT_EQ(fake.statuses.size(), statuses);  // the offline status stays
  EXPECT_TRUE(fake.e2e.empty());

  fake.duringPrompt = nullptr;
  Receive(c, Proof(Challenge(), true));
  EXPECT_EQ(LastType(), "accept");
  EXPECT_TRUE(c.state().incomingSession);

  // A close without a prompt ends a pending challenge and a running session.
  c.OnSignallingClosed();
  EXPECT_FALSE(c.state().incomingSession);
  // The running session is torn down; with no prompt open, ClosePrompt is not called again.
  EXPECT_EQ(fake.teardowns, 1);
  EXPECT_EQ(fake.closePromptCalls, 1);
  std::string nh = Challenge();
  // The close also forgets the pending challenge, so a right proof for it gets no reply.
  c.OnSignallingClosed();
  size_t sent = fake.sent.size();
  Receive(c, Proof(nh, true));
  EXPECT_EQ(fake.sent.size(), sent);
}

// An ice message whose server list is malformed is dropped before the
// session is shown as running; a good one that follows still works.
TEST_F(ControllerTest, IceWithAMalformedListIsDropped) {
  Receive(c, Proof(Challenge(), true));
  ASSERT_TRUE(c.state().incomingSession);
  // A string where a list belongs makes CreateSessionPeer fail, so there is no banner and no
  // activation, and the controller keeps waiting for ice.
  Receive(c, Json{{"type", "ice"}, {"iceServers", "stun:127.0.0.1"}});
  EXPECT_TRUE(fake.peers.empty());
  EXPECT_EQ(fake.banners, 0);
  EXPECT_EQ(fake.activations, 0);
  EXPECT_TRUE(c.state().awaitingIce);
  // An empty array is still a list and is accepted.
  Receive(c, Json{{"type", "ice"}, {"iceServers", Json::array()}});
  EXPECT_EQ(fake.peers.size(), 1u);
  EXPECT_EQ(fake.banners, 1);
  EXPECT_EQ(fake.activations, 1);
  EXPECT_FALSE(c.state().awaitingIce);
}

TEST_F(ControllerTest, NoticesErrorsAndFilesMessages) {
  Receive(c, Json{{"type", "notice"}, {"message", std::string(400, 'n')}});
  // Notice text is cut to 300 characters.
  EXPECT_EQ(fake.notices.back().size(), 300u);
  Receive(c, Json{{"type", "error"}, {"message", std::string(250, 'e')}});
  // Error text is cut to 200 characters and prefixed with "Server: ".
  EXPECT_EQ(fake.statuses.back(), "Server: " + std::string(200, 'e'));
  Json files = Json::array({Json{{"urls", "stun:a"}}});
  Receive(c, Json{{"type", "registered"}, {"filesIceServers", files}});
  EXPECT_EQ(fake.filesIce, files);
  // Files messages: an offer only within a session, candidates only once the
  // files connection exists; their own filesIceServers are not a new list.
  const Json offer{{"type", "f-offer"}, {"sdp", "x"}, {"filesIceServers", Json::array({Json{{"urls", "stun:b"}}})}};
  const Json candidate{{"type", "f-candidate"}, {"candidate", "c"}};
  // Before any session, the offer is dropped and its own server list is not applied.
  Receive(c, offer);
  EXPECT_TRUE(fake.filesMessages.empty());
  EXPECT_EQ(fake.filesIce, files);
  Receive(c, Proof(Challenge(), true));
  ASSERT_TRUE(c.state().incomingSession);
  Receive(c, offer);
  Receive(c, Json{{"type", "f-offer"}});  // no sdp
  // Dropped: no files connection exists yet.
  Receive(c, candidate);
  fake.filesConnection = true;
  Receive(c, candidate);
  Receive(c, Json{{"type", "f-answer"}, {"sdp", "x"}});  // the app never receives an answer
  Receive(c, Json{{"type", "f-whatever"}});
  // Of the seven files messages, only the in-session offer with sdp and the candidate after the
  // connection exists are forwarded.
  ASSERT_EQ(fake.filesMessages.size(), 2u);
  EXPECT_EQ(fake.filesMessages[0]["type"], "f-offer");
  EXPECT_EQ(fake.filesMessages[1]["type"], "f-candidate");
  EXPECT_EQ(fake.filesIce, files);
  // An array and a numeric type; nothing is checked afterwards, so the test only needs these to be
  // handled without an exception escaping.
  Receive(c, Json::array());
  Receive(c, Json{{"type", 5}});
}

}  // namespace

namespace {

// The capture exists before run starts, and its text is read while it is still alive, so
// everything logged during run is returned.
std::string CapturedLog(const std::function<void()>& run) {
  morvanta::testing::LogCapture log;
  run();
  return log.Text();
}

}  // namespace

// A fault of what the controller calls (here: the sender throws) is reported
// as such, never as a malformed message.
TEST(ControllerFaults, AFaultingPortIsNotAMalformedMessage) {
  Fake fake;
  fake.sendThrows = true;
  // Built with the two-argument constructor, without a clock function.
  HostController c{kOwnId, fake.Ports()};
  const std::string log =
      CapturedLog([&] { Receive(c, Json{{"type", "auth-request"}, {"from", kViewer}}); });
  EXPECT_EQ(log.find("malformed"), std::string::npos) << log;
  // An exact match: one fault line naming the message type and the exception, and nothing else.
  EXPECT_EQ(log, "[sig] handler fault on auth-request: bad_function_call\n");
}
