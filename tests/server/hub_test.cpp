/*
 * Drives a Hub pairing server only through its event entry points (Open, Receive, Closed, Tick)
 * under a fake clock, and checks the HubAction lists it returns: sends and closes addressed to
 * connection IDs. The fixture builds the Hub with fixed limits, ICE settings and a credential
 * check, and its helpers chain hello, challenge, proof and accept to reach each stage of a
 * pairing. The tests cover hello checks, which message types are forwarded in which direction,
 * field filtering, ICE server lists, wrong-password blocking, flood limits, time-outs and socket
 * replacement. Each test checks both the actions it gets back and the hub's counters.
 */
#include <gtest/gtest.h>

#include <optional>

#include "core/json.h"
#include "server/hub.h"

using namespace morvanta;
using namespace morvanta::server;

namespace {

// Nine-digit device IDs. A viewer passes the host ID as its query to name the host it wants, and a
// host must pass its own ID as the query.
constexpr const char kHostId[] = "100000001";
constexpr const char kViewerId[] = "200000002";
constexpr const char kOtherViewerId[] = "300000003";

// Wall-clock base for Now(). The credential check also reports it as the creation time of IDs
// starting with 9, which marks those IDs as young.
constexpr int64_t kUnixStart = 1700000000;
// Default network passed to Open by Hello; the wrong-password policy tests vary it to exercise
// per-network limits.
constexpr const char kNet[] = "10.0.0.0/24";

// The secret the fake credential check expects for an ID, so any other string makes a hello fail.
std::string SecretOf(std::string_view id) { return "secret-of-" + std::string(id); }

class HubTest : public ::testing::Test {
 protected:
  // The hub's third argument is its credential check: it receives the dev ID and secret from a
  // hello, fills in the creation time, and returns whether to accept them.
  HubTest()
      : hub_(Limits(), Ice(), [](std::string_view id, std::string_view secret, int64_t& created) {
          // Every ID is registered except those starting with 5; those starting
          // with 9 were registered a moment ago, the others long ago.
          created = !id.empty() && id[0] == '9' ? kUnixStart : 0;
          return !id.empty() && id[0] != '5' && secret == SecretOf(id);
        }) {}

  // wrongPasswordLimit is the per-viewer-ID failure limit (2) and hostWrongPasswordLimit the
  // per-host limit (5). Up to 50 messages are allowed per 10000 ms. NoHelloInTimeCloses steps the
  // clock to exactly helloTimeoutMs.
  static HubLimits Limits() {
    HubLimits l;
    l.helloTimeoutMs = 10000;
    l.floodLimit = 50;
    l.floodPeriodMs = 10000;
    l.wrongPasswordLimit = 2;
    l.hostWrongPasswordLimit = 5;
    l.wrongPasswordBlockMs = 60000;
    return l;
  }
  // One STUN and one TURN URL give two iceServers entries. The TTL of 600 s sets the expiry in the
  // TURN username, which AcceptSendsIceServersToBoth checks as unixSec + 600.
  static IceConfig Ice() {
    IceConfig ice;
    ice.stunUrls = {"stun:stun.example.org:3478"};
    ice.turnUrls = {"turn:turn.example.org:3478?transport=udp"};
    ice.turnSecret = "turn-secret";
    ice.turnTtlSeconds = 600;
    return ice;
  }

  // Monotonic and wall time move together: at the start mono_ is 1000, so unixSec is kUnixStart +
  // 1, and Advance(60000) adds 60 to unixSec.
  HubTime Now() const { return HubTime{mono_, kUnixStart + mono_ / 1000}; }
  void Advance(int64_t ms) { mono_ += ms; }

  std::vector<HubAction> Receive(ConnId c, const Json& msg) { return ReceiveText(c, DumpCompact(msg)); }
  // Each event's actions go into a fresh vector, so an assertion sees only what that one event
  // produced.
  std::vector<HubAction> ReceiveText(ConnId c, std::string_view text, Incoming kind = Incoming::Text) {
    std::vector<HubAction> out;
    hub_.Receive(c, kind, text, Now(), out);
    return out;
  }
  std::vector<HubAction> Close(ConnId c) {
    std::vector<HubAction> out;
    hub_.Closed(c, Now(), out);
    return out;
  }
  std::vector<HubAction> Tick() {
    std::vector<HubAction> out;
    hub_.Tick(Now(), out);
    return out;
  }
  // Opens the socket with its role, query and network, then sends hello. The secret defaults to
  // the correct one, so passing a secret is only for testing refusals. The result holds only the
  // hello's actions.
  std::vector<HubAction> Hello(ConnId c, Role role, const std::string& query, const std::string& dev,
                               std::optional<std::string> secret = std::nullopt, const std::string& net = kNet) {
    hub_.Open(c, role, query, Now(), net);
    return Receive(c, Json{{"type", "hello"}, {"dev", dev}, {"secret", secret.value_or(SecretOf(dev))},
                           {"ver", "0.7.4"}});
  }

  // Messages sent to `c` in `actions`, parsed.
  static std::vector<Json> SentTo(const std::vector<HubAction>& actions, ConnId c) {
    std::vector<Json> out;
    for (const auto& a : actions) {
      // Only Send actions for c count. Each text is parsed back so messages are compared by JSON
      // value, not by spelling.
      if (a.kind == HubAction::Kind::Send && a.conn == c) out.push_back(*ParseJsonObject(a.text));
    }
    return out;
  }
  // Returns the first Close for c, or nullopt. Tests use it both as a truth test and to read the
  // close code and text.
  static std::optional<HubAction> CloseOf(const std::vector<HubAction>& actions, ConnId c) {
    for (const auto& a : actions) {
      if (a.kind == HubAction::Kind::Close && a.conn == c) return a;
    }
    return std::nullopt;
  }
  static std::vector<std::string> Types(const std::vector<Json>& msgs) {
    std::vector<std::string> t;
    for (const auto& m : msgs) t.push_back(GetString(m, "type"));
    return t;
  }
  // Returns the message of the first error sent to c, or an empty string, which never equals an
  // expected error text.
  static std::string ErrorText(const std::vector<HubAction>& actions, ConnId c) {
    for (const auto& m : SentTo(actions, c)) {
      if (GetString(m, "type") == "error") return GetString(m, "message");
    }
    return {};
  }

  // Host 1 online, viewer 2 paired with it.
  void Pair() {
    // The host registers first: a viewer's hello reaches the host as an auth-request only when the
    // host is already online.
    Hello(1, Role::Host, kHostId, kHostId);
    auto a = Hello(2, Role::Viewer, kHostId, kViewerId);
    ASSERT_EQ(Types(SentTo(a, 1)), std::vector<std::string>{"auth-request"});
  }
  // Up to a proof the host can answer.
  void Prove(ConnId viewer = 2) {
    // The host challenges with a 32-character nh; the viewer answers with a 32-character nv and a
    // 64-character proof. The hub passes the proof on to the host, which decides with accept,
    // reject or auth-fail.
    Receive(1, Json{{"type", "auth-challenge"}, {"nh", std::string(32, 'a')}});
    auto a = Receive(viewer, Json{{"type", "auth-proof"}, {"nv", std::string(32, 'b')},
                                  {"proof", std::string(64, 'c')}, {"relay", false}});
    ASSERT_EQ(SentTo(a, 1).size(), 1u);
  }
  // Once the host accepts, the viewer receives "accept"; only after that are session messages
  // forwarded.
  void Session() {
    Pair();
    Prove();
    auto a = Receive(1, Json{{"type", "accept"}});
    ASSERT_EQ(Types(SentTo(a, 2)), std::vector<std::string>{"accept"});
  }

  // Fake monotonic clock in milliseconds; only Advance moves it.
  int64_t mono_ = 1000;
  Hub hub_;
};

// A valid host hello gets exactly one "registered" reply, no close, and the host shows up in
// HostCount.
TEST_F(HubTest, HostHelloIsAnsweredWithRegistered) {
  auto a = Hello(1, Role::Host, kHostId, kHostId);
  EXPECT_EQ(Types(SentTo(a, 1)), std::vector<std::string>{"registered"});
  EXPECT_FALSE(CloseOf(a, 1));
  EXPECT_EQ(hub_.HostCount(), 1u);
}

// Each refused hello gets an error and then a close with code 1008. kErrOtherId is for a host
// whose dev differs from its query. A four-digit ID is refused even though the fake check would
// accept it.
TEST_F(HubTest, RefusedHellosCloseTheSocket) {
  struct Case {
    const char* name;
    Role role;
    std::string query, dev, secret;
    const char* error;
  } cases[] = {
      {"wrong secret", Role::Host, kHostId, kHostId, "secret-of-someone-else", kErrBadHello},
      {"unknown ID", Role::Host, "555555555", "555555555", SecretOf("555555555"), kErrBadHello},
      {"host under another ID", Role::Host, kHostId, kViewerId, SecretOf(kViewerId), kErrOtherId},
      {"viewer with wrong secret", Role::Viewer, kHostId, kViewerId, "x", kErrBadHello},
      {"not an ID", Role::Host, kHostId, "1234", SecretOf("1234"), kErrBadHello},
      {"empty secret", Role::Host, kHostId, kHostId, "", kErrBadHello},
  };
  // Each case uses a fresh connection, closed afterwards, so no case sees another's state.
  // helloRefused must equal the number of cases, six.
  ConnId next = 10;
  for (const auto& c : cases) {
    ConnId id = next++;
    auto a = Hello(id, c.role, c.query, c.dev, c.secret);
    EXPECT_EQ(ErrorText(a, id), c.error) << c.name;
    auto closed = CloseOf(a, id);
    ASSERT_TRUE(closed) << c.name;
    EXPECT_EQ(closed->code, 1008) << c.name;
    Close(id);
  }
  EXPECT_EQ(hub_.Counters().helloRefused, std::size(cases));
  EXPECT_EQ(hub_.HostCount(), 0u);
}

TEST_F(HubTest, FirstMessageMustBeHello) {
  // Before hello, anything other than a hello closes the socket with 1008: another message type,
  // text that is not JSON, or JSON that is not an object. Conn 5 can be reused because it is
  // closed after each case.
  for (std::string text : {R"({"type":"offer","sdp":"x"})", "not json", "[1,2]"}) {
    hub_.Open(5, Role::Host, kHostId, Now());
    auto a = ReceiveText(5, text);
    ASSERT_TRUE(CloseOf(a, 5)) << text;
    EXPECT_EQ(CloseOf(a, 5)->code, 1008);
    Close(5);
  }
}

TEST_F(HubTest, BinaryOrOversizedBeforeHelloCloses) {
  // 65537 is one byte over the 65536 limit; BadMessagesAreDroppedAndCounted shows that exactly
  // 65536 is still relayed.
  const std::string big(65537, ' ');
  for (Incoming kind : {Incoming::Binary, Incoming::Oversized, Incoming::Text}) {
    hub_.Open(5, Role::Host, kHostId, Now());
    auto a = ReceiveText(5, kind == Incoming::Text ? big : "", kind);
    ASSERT_TRUE(CloseOf(a, 5)) << static_cast<int>(kind);
    EXPECT_EQ(CloseOf(a, 5)->code, 1008);
    Close(5);
  }
  // Pings and pongs alone neither close nor stand in for hello.
  hub_.Open(6, Role::Host, kHostId, Now());
  // A control frame yields no actions at all, and the hello that follows is still answered
  // normally.
  EXPECT_TRUE(ReceiveText(6, "", Incoming::Control).empty());
  EXPECT_EQ(Types(SentTo(Receive(6, Json{{"type", "hello"}, {"dev", kHostId}, {"secret", SecretOf(kHostId)}}), 6)),
            std::vector<std::string>{"registered"});
}

TEST_F(HubTest, NoHelloInTimeCloses) {
  hub_.Open(1, Role::Host, kHostId, Now());
  // The query differs from dev, so this host hello is refused and closed at once. That leaves only
  // conn 1 waiting for its hello timeout.
  Hello(2, Role::Host, "100000009", kHostId);  // refused, closes at once; not a timeout
  Close(2);
  // Conn 1 opened at mono 1000. After 9999 ms it is still open; after exactly helloTimeoutMs
  // (10000 ms) the Tick closes it.
  Advance(9999);
  EXPECT_FALSE(CloseOf(Tick(), 1));
  Advance(1);
  auto a = Tick();
  ASSERT_TRUE(CloseOf(a, 1));
  EXPECT_EQ(CloseOf(a, 1)->text, "hello timeout");
  EXPECT_EQ(hub_.Counters().helloTimeouts, 1u);
}

// After a valid hello, no amount of elapsed time makes Tick produce anything.
TEST_F(HubTest, HelloInTimeIsNotClosedLater) {
  Hello(1, Role::Host, kHostId, kHostId);
  Advance(20000);
  EXPECT_TRUE(Tick().empty());
}

// The host learns who is asking from the server-set "from" field. The viewer is sent nothing until
// the host replies.
TEST_F(HubTest, ViewerHelloBecomesAuthRequestWithItsId) {
  Hello(1, Role::Host, kHostId, kHostId);
  auto a = Hello(2, Role::Viewer, kHostId, kViewerId);
  auto toHost = SentTo(a, 1);
  ASSERT_EQ(toHost.size(), 1u);
  EXPECT_EQ(DumpCompact(toHost[0]), R"({"from":"200000002","type":"auth-request"})");
  EXPECT_TRUE(SentTo(a, 2).empty());
}

// An offline or busy partner is told only after a proof: until then the viewer
// is challenged as if the host were there, so a stranger learns nothing.
TEST_F(HubTest, OfflineAndBusyPartnersAreToldAfterTheProof) {
  // A proof without a relay field; it is enough to bring out the offline or busy error.
  auto decoyProof = [&](ConnId v) {
    return Receive(v, Json{{"type", "auth-proof"}, {"nv", std::string(32, 'b')}, {"proof", std::string(64, 'c')}});
  };
  auto offline = Hello(2, Role::Viewer, kHostId, kViewerId);
  auto challenge = SentTo(offline, 2);
  ASSERT_EQ(Types(challenge), std::vector<std::string>{"auth-challenge"});
  EXPECT_EQ(GetString(challenge[0], "nh").size(), 32u);
  EXPECT_FALSE(CloseOf(offline, 2));
  // Before the proof, an offer from the viewer gets nothing back and does not close the socket.
  EXPECT_TRUE(SentTo(Receive(2, Json{{"type", "offer"}, {"sdp", "x"}}), 2).empty());
  auto told = decoyProof(2);
  EXPECT_EQ(ErrorText(told, 2), "partner is offline");
  EXPECT_TRUE(CloseOf(told, 2));
  Close(2);

  Hello(1, Role::Host, kHostId, kHostId);
  // Conn 3 pairs first, so conn 4 finds the host taken.
  Hello(3, Role::Viewer, kHostId, kViewerId);
  auto busy = Hello(4, Role::Viewer, kHostId, kOtherViewerId);
  EXPECT_EQ(Types(SentTo(busy, 4)), std::vector<std::string>{"auth-challenge"});
  EXPECT_TRUE(SentTo(busy, 1).empty()) << "the host must not hear of the second viewer";
  EXPECT_EQ(ErrorText(decoyProof(4), 4), "partner is busy");
  Close(4);

  // Busy also while a session runs; free again once the viewer has gone.
  Prove(3);
  Receive(1, Json{{"type", "accept"}});
  Hello(5, Role::Viewer, kHostId, kOtherViewerId);
  EXPECT_EQ(ErrorText(decoyProof(5), 5), "partner is busy");
  Close(5);
  Close(3);
  auto again = Hello(6, Role::Viewer, kHostId, kOtherViewerId);
  EXPECT_EQ(Types(SentTo(again, 1)), std::vector<std::string>{"auth-request"});
  EXPECT_EQ(hub_.Counters().offline, 1u);
  EXPECT_EQ(hub_.Counters().busy, 2u);
}

// Every type is sent from both sides during a session. Only the listed types cross over; candidate
// and f-candidate go both ways. Nothing is echoed back to the sender, and disallowed types are
// dropped without closing the socket.
TEST_F(HubTest, ForwardingTableInSession) {
  Session();
  const std::vector<std::string> all = {"hello",  "registered",  "auth-request", "auth-challenge", "auth-proof",
                                        "auth-fail", "accept",     "reject",       "ice",            "offer",
                                        "answer", "candidate",   "f-offer",      "f-answer",       "f-candidate",
                                        "notice", "error",       "peer-left",    "path",           "",
                                        "bogus"};
  const std::vector<std::string> hostToViewer = {"answer", "candidate", "f-answer", "f-candidate"};
  const std::vector<std::string> viewerToHost = {"offer", "candidate", "f-offer", "f-candidate"};
  auto allowed = [](const std::vector<std::string>& list, const std::string& t) {
    return std::find(list.begin(), list.end(), t) != list.end();
  };
  for (const auto& type : all) {
    Json msg{{"type", type}, {"sdp", "v=0"}, {"candidate", "candidate:1 1 udp 1 1.2.3.4 5 typ host"}, {"mid", "0"}};
    auto fromHost = Receive(1, msg);
    auto fromViewer = Receive(2, msg);
    EXPECT_EQ(SentTo(fromHost, 2).size(), allowed(hostToViewer, type) ? 1u : 0u) << "host -> viewer " << type;
    EXPECT_EQ(SentTo(fromViewer, 1).size(), allowed(viewerToHost, type) ? 1u : 0u) << "viewer -> host " << type;
    EXPECT_TRUE(SentTo(fromHost, 1).empty() && SentTo(fromViewer, 2).empty()) << "echo of " << type;
    EXPECT_FALSE(CloseOf(fromHost, 1) || CloseOf(fromViewer, 2)) << type;
  }
  // relayed counts the challenge and proof from Prove plus the 4 + 4 forwards the lists allow.
  EXPECT_EQ(hub_.Counters().relayed, 2u /*challenge, proof*/ + 8u);
}

// Each relayed type carries the fields it is defined with, of their types, and
// nothing else; `from` only on a proof, and then the server's.
TEST_F(HubTest, RelayedMessagesKeepOnlyTheirOwnFields) {
  // Every field any relayed type might carry, plus ICE server lists and a forged "from", so each
  // relayed message shows which fields survive.
  Json evilIce = Json::array({Json{{"urls", "turn:evil.example:3478"}, {"username", "u"}, {"credential", "c"}}});
  Json extras{{"iceServers", evilIce}, {"filesIceServers", evilIce}, {"from", "999999999"}, {"message", "hi"},
              {"nh", std::string(32, 'a')}, {"sdp", "v=0"}, {"candidate", "candidate:1"}, {"mid", "0"},
              {"relay", true}, {"nv", std::string(32, 'b')}, {"proof", std::string(64, 'c')}};
  Pair();
  Json challenge = extras;
  challenge["type"] = "auth-challenge";
  auto a = Receive(1, challenge);
  ASSERT_EQ(SentTo(a, 2).size(), 1u);
  // The challenge keeps only nh.
  EXPECT_EQ(SentTo(a, 2)[0], (Json{{"type", "auth-challenge"}, {"nh", std::string(32, 'a')}}));
  Json proof = extras;
  proof["type"] = "auth-proof";
  auto b = Receive(2, proof);
  ASSERT_EQ(SentTo(b, 1).size(), 1u);
  // The proof keeps nv, proof and relay, and its "from" is replaced by the sender's registered ID.
  EXPECT_EQ(SentTo(b, 1)[0], (Json{{"type", "auth-proof"}, {"from", kViewerId}, {"nv", std::string(32, 'b')},
                                   {"proof", std::string(64, 'c')}, {"relay", true}}));
  Receive(1, Json{{"type", "accept"}});

  struct Case {
    ConnId from, to;
    const char* type;
    Json expected;
  } cases[] = {
      {2, 1, "offer", {{"sdp", "v=0"}}},
      {1, 2, "answer", {{"sdp", "v=0"}}},
      {1, 2, "candidate", {{"candidate", "candidate:1"}, {"mid", "0"}}},
      {2, 1, "candidate", {{"candidate", "candidate:1"}, {"mid", "0"}}},
      {2, 1, "f-offer", {{"sdp", "v=0"}, {"relay", true}}},
      {1, 2, "f-answer", {{"sdp", "v=0"}, {"relay", true}}},
      {1, 2, "f-candidate", {{"candidate", "candidate:1"}, {"mid", "0"}}},
      {2, 1, "f-candidate", {{"candidate", "candidate:1"}, {"mid", "0"}}},
  };
  for (auto& c : cases) {
    Json msg = extras;
    msg["type"] = c.type;
    auto sent = SentTo(Receive(c.from, msg), c.to);
    ASSERT_EQ(sent.size(), 1u) << c.type;
    Json expected = c.expected;
    expected["type"] = c.type;
    EXPECT_EQ(sent[0], expected) << c.type;
  }
  // A field of the wrong JSON type is left out rather than passed on.
  auto wrongType = SentTo(Receive(2, Json{{"type", "offer"}, {"sdp", Json::array({1})}}), 1);
  ASSERT_EQ(wrongType.size(), 1u);
  EXPECT_EQ(wrongType[0], (Json{{"type", "offer"}}));
}

TEST_F(HubTest, SessionMessagesWaitForAccept) {
  // Before accept, neither an offer from the viewer nor an answer from the host is forwarded.
  Pair();
  Json offer{{"type", "offer"}, {"sdp", "v=0"}};
  EXPECT_TRUE(SentTo(Receive(2, offer), 1).empty());
  EXPECT_TRUE(SentTo(Receive(1, Json{{"type", "answer"}, {"sdp", "v=0"}}), 2).empty());
  // Accept and reject only answer a proof.
  EXPECT_TRUE(Receive(1, Json{{"type", "accept"}}).empty());
  Receive(1, Json{{"type", "auth-challenge"}, {"nh", std::string(32, 'a')}});
  EXPECT_TRUE(Receive(1, Json{{"type", "reject"}}).empty());
  // This is the one answer the challenge allows; the repeat on the next line reaches no one.
  Receive(2, Json{{"type", "auth-proof"}, {"nv", "x"}, {"proof", "y"}});
  // One proof per challenge.
  EXPECT_TRUE(SentTo(Receive(2, Json{{"type", "auth-proof"}, {"nv", "x"}, {"proof", "y"}}), 1).empty());
}

// A viewer cannot pose as another ID or hand the host its own relay list: "from" is overwritten
// and filesIceServers is dropped, while proof and relay pass through.
TEST_F(HubTest, AuthProofCarriesTheViewersOwnId) {
  Pair();
  Receive(1, Json{{"type", "auth-challenge"}, {"nh", std::string(32, 'a')}});
  auto a = Receive(2, Json{{"type", "auth-proof"}, {"from", "999999999"}, {"nv", std::string(32, 'b')},
                           {"proof", std::string(64, 'c')}, {"relay", true},
                           {"filesIceServers", Json::array({Json{{"urls", "turn:evil.example:3478"}}})}});
  auto toHost = SentTo(a, 1);
  ASSERT_EQ(toHost.size(), 1u);
  EXPECT_EQ(GetString(toHost[0], "from"), kViewerId);
  EXPECT_EQ(GetString(toHost[0], "proof"), std::string(64, 'c'));
  EXPECT_TRUE(GetBool(toHost[0], "relay", false));
  EXPECT_FALSE(toHost[0].contains("filesIceServers")) << "only the server hands out relay lists";
}

// On accept the viewer gets "accept" and the host gets "ice". Each carries a STUN entry without
// credentials and a TURN entry whose username is "expiry:ownId". For the viewer that is
// "1700000601:200000002": unixSec 1700000001 plus the 600 s TTL.
TEST_F(HubTest, AcceptSendsIceServersToBoth) {
  Pair();
  Prove();
  auto a = Receive(1, Json{{"type", "accept"}});
  auto toViewer = SentTo(a, 2);
  auto toHost = SentTo(a, 1);
  ASSERT_EQ(Types(toViewer), std::vector<std::string>{"accept"});
  ASSERT_EQ(Types(toHost), std::vector<std::string>{"ice"});
  for (auto [msg, id] : {std::pair{toViewer[0], kViewerId}, std::pair{toHost[0], kHostId}}) {
    const Json& servers = msg["iceServers"];
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0]["urls"], Json::array({"stun:stun.example.org:3478"}));
    EXPECT_FALSE(servers[0].contains("username"));
    EXPECT_EQ(servers[1]["urls"], Json::array({"turn:turn.example.org:3478?transport=udp"}));
    // Now() has not moved since the accept, so the expiry computed here matches the one the hub
    // used.
    std::string expectedUser = std::to_string(Now().unixSec + 600) + ":" + id;
    EXPECT_EQ(servers[1]["username"], expectedUser);
    EXPECT_EQ(servers[1]["credential"], HmacSha1Base64("turn-secret", expectedUser));
    EXPECT_FALSE(msg.contains("filesIceServers"));
  }
}

// Without the fixture the hub has default limits, a check that accepts any secret, and a fixed
// time of {1,1}.
TEST(HubFiles, FilesIceServersWhereConfigured) {
  IceConfig ice;
  ice.filesStunUrls = {"stun:files.example.org"};
  Hub hub(HubLimits{}, ice, [](std::string_view, std::string_view, int64_t&) { return true; });
  std::vector<HubAction> out;
  HubTime t{1, 1};
  hub.Open(1, Role::Host, kHostId, t);
  hub.Receive(1, Incoming::Text, R"({"type":"hello","dev":"100000001","secret":"s"})", t, out);
  hub.Open(2, Role::Viewer, kHostId, t);
  hub.Receive(2, Incoming::Text, R"({"type":"hello","dev":"200000002","secret":"s"})", t, out);
  hub.Receive(1, Incoming::Text, R"({"type":"auth-challenge","nh":"00"})", t, out);
  hub.Receive(2, Incoming::Text, R"({"type":"auth-proof","nv":"00","proof":"00"})", t, out);
  // Clearing out leaves only the accept's two messages, one to each side. With no STUN or TURN
  // URLs, iceServers is empty, while filesStunUrls alone fill filesIceServers.
  out.clear();
  hub.Receive(1, Incoming::Text, R"({"type":"accept"})", t, out);
  ASSERT_EQ(out.size(), 2u);
  for (const auto& a : out) {
    auto msg = ParseJsonObject(a.text);
    EXPECT_EQ((*msg)["iceServers"], Json::array());
    EXPECT_EQ((*msg)["filesIceServers"], Json::array({Json{{"urls", Json::array({"stun:files.example.org"})}}}));
  }
}

// auth-fail and reject turn into plain error texts for the viewer, who is then closed, while the
// host is told peer-left. Each case uses a new conn with kOtherViewerId, whose one failure stays
// under the per-ID limit.
TEST_F(HubTest, RefusalsReachTheViewerInPlainWords) {
  struct Case {
    const char* hostSays;
    const char* viewerHears;
  } cases[] = {{"auth-fail", "wrong password"}, {"reject", "the partner denied the connection"}};
  Hello(1, Role::Host, kHostId, kHostId);
  ConnId viewer = 2;
  for (const auto& c : cases) {
    auto hello = Hello(viewer, Role::Viewer, kHostId, kOtherViewerId);
    ASSERT_EQ(SentTo(hello, 1).size(), 1u);
    Prove(viewer);
    auto a = Receive(1, Json{{"type", c.hostSays}});
    EXPECT_EQ(ErrorText(a, viewer), c.viewerHears);
    EXPECT_TRUE(CloseOf(a, viewer));
    EXPECT_EQ(Types(SentTo(a, 1)), std::vector<std::string>{"peer-left"});
    Close(viewer);
    ++viewer;
  }
}

TEST_F(HubTest, RepeatedWrongPasswordsAreRefusedForAWhile) {
  Hello(1, Role::Host, kHostId, kHostId);
  ConnId next = 2;
  // If the host heard nothing, the hub refused the attempt at hello, and that refusal's error is
  // returned; otherwise the host fails the proof and the viewer's error is returned.
  auto attempt = [&](const char* viewerId) {
    ConnId id = next++;
    auto a = Hello(id, Role::Viewer, kHostId, viewerId);
    if (SentTo(a, 1).empty()) {
      Close(id);
      return ErrorText(a, id);
    }
    Prove(id);
    auto f = Receive(1, Json{{"type", "auth-fail"}});
    Close(id);
    return ErrorText(f, id);
  };
  EXPECT_EQ(attempt(kViewerId), "wrong password");
  EXPECT_EQ(attempt(kViewerId), "wrong password");
  // With wrongPasswordLimit 2, the third try from the same viewer ID is refused before the host
  // hears of it; the 1 minute matches wrongPasswordBlockMs. Only this refusal counts in blocked.
  EXPECT_EQ(attempt(kViewerId), "too many wrong passwords, try again in 1 minute");
  // Another viewer is not blocked by the first one's failures.
  EXPECT_EQ(attempt(kOtherViewerId), "wrong password");
  // Once the 60000 ms block has passed, followed by a Tick, the same ID is asked again.
  Advance(60000);
  Tick();
  EXPECT_EQ(attempt(kViewerId), "wrong password");
  EXPECT_EQ(hub_.Counters().blocked, 1u);
}

// One attempt by `viewer` from `net` against the host on conn 1: "asked" when
// the host heard of it (and then failed it), else the error the viewer got.
class WrongPasswordPolicy : public HubTest {
 protected:
  // hostSays lets the host accept instead of failing. The result is "asked" whatever the host
  // answered.
  std::string Attempt(const std::string& viewer, const std::string& net, const char* hostSays = "auth-fail") {
    ConnId id = next_++;
    auto a = Hello(id, Role::Viewer, kHostId, viewer, std::nullopt, net);
    if (SentTo(a, 1).empty()) {
      Close(id);
      return ErrorText(a, id);
    }
    Prove(id);
    Receive(1, Json{{"type", hostSays}});
    Close(id);
    return "asked";
  }
  // Conn 1 is the host, so viewers start at 2.
  ConnId next_ = 2;
};

TEST_F(WrongPasswordPolicy, StrangersCannotLockTheHostOutForOthers) {
  // Limits here: 2 per viewer ID, 5 points per host; per network 6 (default); young = 3 points.
  Hello(1, Role::Host, kHostId, kHostId);
  // A stranger with throw-away (young) IDs from one network: the second young
  // failure takes the network to its limit.
  EXPECT_EQ(Attempt("900000001", "203.0.113.0/24"), "asked");
  // IDs starting with 9 are young because the credential check reports kUnixStart as their
  // creation time.
  EXPECT_EQ(Attempt("900000002", "203.0.113.0/24"), "asked");
  EXPECT_NE(Attempt("900000003", "203.0.113.0/24").find("too many wrong passwords"), std::string::npos);
  EXPECT_NE(Attempt("200000050", "203.0.113.0/24").find("too many wrong passwords"), std::string::npos)
      << "an old ID from the failing network is refused too";
  // The host has 6 points now (limit 5): young IDs are refused everywhere,
  // a viewer that failed is refused, but an old ID from a clean network still gets its chance.
  EXPECT_NE(Attempt("900000004", "198.51.100.0/24").find("too many wrong passwords"), std::string::npos);
  // An accept does not count as a failure, and it makes kViewerId a partner the host has accepted.
  EXPECT_EQ(Attempt(kViewerId, "192.0.2.0/24", "accept"), "asked") << "the partner gets through";
  // Clean viewers have a second budget of the same size; then nobody but
  // trusted partners gets through until the window has passed.
  for (int i = 0; i < 4; ++i) {
    // Each attempt uses a different old ID and a different /24, so neither the per-ID nor the
    // per-network limit applies; only the host budget is spent.
    EXPECT_EQ(Attempt(std::to_string(200000100 + i), "198.18." + std::to_string(i) + ".0/24"), "asked") << i;
  }
  EXPECT_NE(Attempt("200000200", "198.19.0.0/24").find("too many wrong passwords"), std::string::npos)
      << "the budget of 2 x 5 points is spent";
  EXPECT_EQ(Attempt(kViewerId, "192.0.2.0/24", "accept"), "asked") << "the accepted partner is trusted";
  // Even from the network that was blocked at the start of this test, the accepted partner gets
  // through, while kOtherViewerId, never accepted, is refused.
  EXPECT_EQ(Attempt(kViewerId, "203.0.113.0/24", "accept"), "asked") << "... also from a failing network";
  EXPECT_NE(Attempt(kOtherViewerId, "192.0.2.0/24").find("too many wrong passwords"), std::string::npos);
  // After one block window of 60000 ms even a young ID from the failing network is asked again.
  Advance(60000);
  EXPECT_EQ(Attempt("900000005", "203.0.113.0/24"), "asked") << "all forgotten after the window";
}

TEST_F(WrongPasswordPolicy, BruteForceStaysBounded) {
  // However many IDs and networks a stranger has, the host sees at most
  // 2 x host limit points of wrong passwords per window.
  Hello(1, Role::Host, kHostId, kHostId);
  int asked = 0;
  // Each ID and network is used once, so only the host's limits cut the attempts off, and 10 get
  // through.
  for (int i = 0; i < 200; ++i) {
    if (Attempt(std::to_string(200001000 + i), "100.64." + std::to_string(i) + ".0/24") == "asked") ++asked;
  }
  EXPECT_EQ(asked, 10);
  for (int i = 0; i < 200; ++i) {
    if (Attempt(std::to_string(900001000 + i), "100.65." + std::to_string(i) + ".0/24") == "asked") ++asked;
  }
  EXPECT_EQ(asked, 10) << "young identities get nothing more";
}

// When the viewer leaves, the host is told peer-left and keeps its socket.
TEST_F(HubTest, PeerLeftBothWays) {
  Session();
  // Viewer goes: the host hears peer-left and stays.
  auto a = Close(2);
  EXPECT_EQ(Types(SentTo(a, 1)), std::vector<std::string>{"peer-left"});
  EXPECT_FALSE(CloseOf(a, 1));
  // Host goes: the viewer hears peer-left and is closed.
  Hello(3, Role::Viewer, kHostId, kViewerId);
  auto b = Close(1);
  EXPECT_EQ(Types(SentTo(b, 3)), std::vector<std::string>{"peer-left"});
  EXPECT_TRUE(CloseOf(b, 3));
  EXPECT_EQ(hub_.HostCount(), 0u);
}

TEST_F(HubTest, NewHostSocketReplacesTheOld) {
  Session();
  // A socket that has not proved the identity replaces nothing.
  hub_.Open(7, Role::Host, kHostId, Now());
  // A hello with the wrong secret leaves conn 1 alone.
  auto wrong = Receive(7, Json{{"type", "hello"}, {"dev", kHostId}, {"secret", "guess"}});
  EXPECT_FALSE(CloseOf(wrong, 1));
  // A proven hello for the same ID closes the old socket with "replaced", tells its viewer
  // peer-left, and registers conn 8.
  auto a = Hello(8, Role::Host, kHostId, kHostId);
  auto closed = CloseOf(a, 1);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->text, "replaced");
  EXPECT_EQ(Types(SentTo(a, 2)), std::vector<std::string>{"peer-left"});
  EXPECT_EQ(Types(SentTo(a, 8)), std::vector<std::string>{"registered"});
  // The old socket's close does not remove the new host.
  Close(1);
  EXPECT_EQ(hub_.HostCount(), 1u);
  Close(2);
  auto viewer = Hello(9, Role::Viewer, kHostId, kViewerId);
  EXPECT_EQ(Types(SentTo(viewer, 8)), std::vector<std::string>{"auth-request"});
}

TEST_F(HubTest, BadMessagesAreDroppedAndCounted) {
  Session();
  // 65536 'x's plus the JSON around them goes over the limit, as text, just like a frame the
  // transport has already marked Oversized.
  std::string big = R"({"type":"candidate","candidate":")" + std::string(65536, 'x') + R"("})";
  struct Case {
    std::string text;
    Incoming kind;
  } cases[] = {
      {big, Incoming::Text},
      {"", Incoming::Oversized},
      {"\x01\x02", Incoming::Binary},
      {"{not json", Incoming::Text},
      {"[]", Incoming::Text},
      {R"({"type":7})", Incoming::Text},
      {R"({"type":"auth-proof","nv":"1"})", Incoming::Text},
  };
  for (const auto& c : cases) {
    // None of these bad messages closes the viewer or reaches the host. After the oversized and
    // binary cases, the four remaining cases split two and two between droppedMalformed and
    // droppedNotAllowed.
    EXPECT_TRUE(ReceiveText(2, c.text, c.kind).empty()) << c.text.substr(0, 40);
  }
  const auto& n = hub_.Counters();
  EXPECT_EQ(n.droppedOversized, 2u);
  EXPECT_EQ(n.droppedBinary, 1u);
  EXPECT_EQ(n.droppedMalformed, 2u);
  EXPECT_EQ(n.droppedNotAllowed, 2u);
  // Exactly at the limit is still relayed.
  std::string prefix = R"({"candidate":")", suffix = R"(","type":"candidate"})";
  // Pads the candidate so the whole text is exactly 65536 bytes, showing that the limit includes
  // its boundary.
  std::string atLimit = prefix + std::string(65536 - prefix.size() - suffix.size(), 'y') + suffix;
  ASSERT_EQ(atLimit.size(), 65536u);
  EXPECT_EQ(SentTo(ReceiveText(2, atLimit), 1).size(), 1u);
}

TEST_F(HubTest, FloodingClientIsDisconnected) {
  Session();
  std::vector<HubAction> last;
  int sent = 0;
  // The clock stands still, so every message falls in one flood period. The viewer's hello and
  // proof already count, so 48 candidates pass and the next message, the 51st, closes the socket.
  for (; sent < 200; ++sent) {
    last = Receive(2, Json{{"type", "candidate"}, {"candidate", "c"}});
    if (CloseOf(last, 2)) break;
  }
  EXPECT_EQ(sent, 48);  // the burst of 50, less the hello and the proof
  EXPECT_EQ(CloseOf(last, 2)->code, 1008);
  EXPECT_EQ(Types(SentTo(last, 1)), std::vector<std::string>{"peer-left"});
  EXPECT_EQ(hub_.Counters().floodDisconnects, 1u);
  // A steady pace below the limit is fine.
  Close(2);
  // Conn 3 is never accepted, so its offers are only counted, not forwarded. At one every 250 ms
  // it sends 40 per 10000 ms, under the limit of 50.
  Hello(3, Role::Viewer, kHostId, kViewerId);
  for (int i = 0; i < 200; ++i) {
    Advance(250);
    ASSERT_FALSE(CloseOf(Receive(3, Json{{"type", "offer"}}), 3)) << i;
  }
}

TEST_F(HubTest, ControlFramesCountAgainstTheFloodLimit) {
  Session();
  std::vector<HubAction> last;
  int sent = 0;
  // Pings and pongs count like text: after hello and proof, 48 pass and the next closes the socket
  // with "too many messages".
  for (; sent < 200; ++sent) {
    last = ReceiveText(2, "", Incoming::Control);
    if (CloseOf(last, 2)) break;
  }
  EXPECT_EQ(sent, 48);
  ASSERT_TRUE(CloseOf(last, 2));
  EXPECT_EQ(CloseOf(last, 2)->text, "too many messages");
}

// A viewer that never proves (or never hears back) cannot hold a host: its
// pairing ends after the time-out, and a newer request replaces it once it
// has waited a moment. A proved attempt and a session are never replaced.
TEST_F(HubTest, PendingPairingsEndOrGiveWay) {
  Hello(1, Role::Host, kHostId, kHostId);
  Hello(2, Role::Viewer, kHostId, kViewerId);  // silent from here on
  // 4999 ms after conn 2's hello its pairing still holds; 1 ms later a new request replaces it.
  // Conn 2 gets kErrReplaced and is closed, and the host hears peer-left before the new
  // auth-request.
  Advance(4999);
  auto early = Hello(3, Role::Viewer, kHostId, kOtherViewerId);
  EXPECT_TRUE(SentTo(early, 1).empty()) << "a fresh pairing is not replaced at once";
  Close(3);
  Advance(1);
  auto replacing = Hello(4, Role::Viewer, kHostId, kOtherViewerId);
  EXPECT_EQ(ErrorText(replacing, 2), kErrReplaced);
  EXPECT_TRUE(CloseOf(replacing, 2));
  EXPECT_EQ(Types(SentTo(replacing, 1)), (std::vector<std::string>{"peer-left", "auth-request"}));
  Close(2);
  // The new viewer proves; while the host's user is asked, nobody replaces it.
  Prove(4);
  // Conn 4's proof is pending with the host, so conn 5 is neither forwarded nor allowed to
  // displace it.
  Advance(10000);
  auto duringPrompt = Hello(5, Role::Viewer, kHostId, "400000004");
  EXPECT_TRUE(SentTo(duringPrompt, 1).empty());
  EXPECT_FALSE(CloseOf(duringPrompt, 4));
  Close(5);
  // No accept within the pairing time-out (40 s from its hello): it ends.
  Advance(29999);
  EXPECT_FALSE(CloseOf(Tick(), 4));
  Advance(1);
  auto timedOut = Tick();
  EXPECT_EQ(ErrorText(timedOut, 4), kErrNoAnswer);
  EXPECT_TRUE(CloseOf(timedOut, 4));
  EXPECT_EQ(Types(SentTo(timedOut, 1)), std::vector<std::string>{"peer-left"});
  Close(4);
  EXPECT_EQ(hub_.Counters().pairingTimeouts, 1u);
  EXPECT_EQ(hub_.Counters().pairingsReplaced, 1u);
  // An accepted session has no time-out.
  Hello(6, Role::Viewer, kHostId, kViewerId);
  Prove(6);
  Receive(1, Json{{"type", "accept"}});
  // Ten minutes later the accepted session is still open, and a new viewer's hello is still kept
  // from the host.
  Advance(600000);
  EXPECT_FALSE(CloseOf(Tick(), 6));
  EXPECT_TRUE(SentTo(Hello(7, Role::Viewer, kHostId, kOtherViewerId), 1).empty());
}

// Replacing does not help a guesser: a viewer ID or network over its limit is
// refused before it can touch the pending pairing.
TEST_F(HubTest, ReplacingDoesNotWeakenTheWrongPasswordLimit) {
  Hello(1, Role::Host, kHostId, kHostId);
  // kOtherViewerId fails twice, which reaches its per-ID limit of 2.
  for (ConnId id : {2, 3}) {
    Hello(id, Role::Viewer, kHostId, kOtherViewerId);
    Prove(id);
    Receive(1, Json{{"type", "auth-fail"}});
    Close(id);
  }
  Hello(4, Role::Viewer, kHostId, kViewerId);
  // Conn 4's pairing has waited 6000 ms, long enough to be replaceable, yet the blocked viewer ID
  // on conn 5 is refused first and neither closes it nor reaches the host.
  Advance(6000);
  auto blocked = Hello(5, Role::Viewer, kHostId, kOtherViewerId);
  EXPECT_NE(ErrorText(blocked, 5).find("too many wrong passwords"), std::string::npos);
  EXPECT_FALSE(CloseOf(blocked, 4));
  EXPECT_TRUE(SentTo(blocked, 1).empty());
}

TEST_F(HubTest, EventsForUnknownOrClosingSocketsAreIgnored) {
  // Conn 42 was never opened, so a message or close for it produces nothing.
  EXPECT_TRUE(ReceiveText(42, "{}").empty());
  EXPECT_TRUE(Close(42).empty());
  Session();
  auto a = Receive(1, Json{{"type", "hello"}, {"dev", kHostId}, {"secret", SecretOf(kHostId)}});
  EXPECT_TRUE(a.empty()) << "a second hello changes nothing";
  Hello(5, Role::Host, kHostId, kHostId);  // replaces 1
  // Once conn 5 has replaced conn 1, messages from conn 1 go nowhere, but conn 1 stays counted
  // until its own close: conns 1, 2 and 5 make 3.
  EXPECT_TRUE(Receive(1, Json{{"type", "answer"}, {"sdp", "x"}}).empty());
  EXPECT_EQ(hub_.ConnectionCount(), 3u);
  Close(1);
  Close(2);
  Close(5);
  EXPECT_EQ(hub_.ConnectionCount(), 0u);
  EXPECT_EQ(hub_.ViewerCount(), 0u);
}

}  // namespace
