// The real morvanta-server on a free loopback port, with a temporary database,
// a development certificate and a local coturn, spoken to over TLS WebSockets.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "core/json.h"
#include "core/peer_id.h"
#include "support/wait_until.h"
#include "test_clients.h"

using namespace morvanta;
using namespace morvanta::test;

namespace {

namespace fs = std::filesystem;

// Serialises a message in compact form for sending.
std::string Msg(Json j) { return DumpCompact(j); }

// Yields an empty Json when no message arrived or the text is not a JSON object, so comparisons
// with expected messages fail instead of dereferencing nothing.
Json Parsed(const std::optional<std::string>& text) {
  if (!text) return Json();
  auto j = ParseJsonObject(*text);
  return j ? *j : Json();
}

std::string TypeOf(const std::optional<std::string>& text) { return GetString(Parsed(text), "type"); }

// One morvanta-server process.
class Server {
 public:
  // Runs the server binary with loopback listening and metrics addresses on port 0 and reads the
  // chosen ports back from the lines it prints; without a db argument each Start gets its own
  // numbered database file, since count_ is shared by every Server.
  bool Start(const fs::path& dir, const std::vector<std::string>& extra, std::string db = {}) {
    if (db.empty()) db = (dir / ("server" + std::to_string(++count_) + ".db")).string();
    std::vector<std::string> argv = {MORVANTA_SERVER_BIN, "--listen", "127.0.0.1:0",
                                     "--cert", (dir / "pki" / "server.pem").string(),
                                     "--key", (dir / "pki" / "server.key").string(),
                                     "--db", db, "--metrics-listen", "127.0.0.1:0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!process_.Start(argv)) return false;
    auto metrics = process_.WaitForLine("metrics on 127.0.0.1:", Ms(10000));
    auto line = process_.WaitForLine("listening on 127.0.0.1:", Ms(10000));
    if (!line || !metrics) return false;
    port_ = static_cast<uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
    metricsPort_ = static_cast<uint16_t>(std::stoi(metrics->substr(metrics->rfind(':') + 1)));
    // A port read as 0 counts as a failed start.
    return port_ != 0;
  }
  uint16_t Port() const { return port_; }
  uint16_t MetricsPort() const { return metricsPort_; }
  ChildProcess& Process() { return process_; }

 private:
  static inline int count_ = 0;
  ChildProcess process_;
  uint16_t port_ = 0;
  uint16_t metricsPort_ = 0;
};

class ServerE2E : public ::testing::Test {
 protected:
  // Runs once for the suite: creates the development certificates, a TURN secret file, coturn when
  // installed, and one shared server whose limits the tests rely on.
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("morvanta_server_e2e_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    int status = 0;
    RunCommand(std::string(MORVANTA_SOURCE_DIR) + "/scripts/dev-pki " + (dir_ / "pki").string() + " 2>&1", &status);
    // A failed certificate script stops the setup, since the server is started with the
    // certificate and key it writes.
    ASSERT_EQ(status, 0);
    {
      std::ofstream(dir_ / "turn.secret") << "e2e-turn-secret-" << getpid() << "\n";
    }
    // Owner-only, since the server refuses a secret file others can read, as HelpAndUsageErrors
    // checks.
    fs::permissions(dir_ / "turn.secret", fs::perms::owner_read | fs::perms::owner_write);
    // The same secret without the newline, kept for the log check.
    turnSecret_ = "e2e-turn-secret-" + std::to_string(getpid());
    // coturn for the TURN credentials; tests that need it fail without it
    // (scripts/install-deps installs it).
    if (!RunCommand("command -v turnserver").empty()) {
      std::string out = RunCommand(std::string(MORVANTA_SOURCE_DIR) + "/scripts/turn-start " +
                                   (dir_ / "turn").string() + " " + (dir_ / "turn.secret").string());
      unsigned port = 0, pid = 0;
      // Both the port and the pid must be read; otherwise turnPort_ stays 0 and the TURN test
      // fails at its first assertion.
      if (std::sscanf(out.c_str(), "turn 127.0.0.1:%u pid %u", &port, &pid) == 2) {
        turnPort_ = static_cast<uint16_t>(port);
        turnPid_ = static_cast<int>(pid);
      }
    }
    // Without coturn the STUN and TURN URLs still name port 3478 so the server can start.
    uint16_t iceport = turnPort_ ? turnPort_ : 3478;
    server_ = new Server();
    // Limits the tests count on: hello timeout 1 s, two wrong passwords then a 120 s block, flood
    // limit 1000 and a send queue limit of 262144; the handshake and registration limits are set
    // high so the suite's many registrations and sockets stay under them.
    ASSERT_TRUE(server_->Start(dir_, {"--stun", "stun:127.0.0.1:" + std::to_string(iceport), "--turn",
                                      "turn:127.0.0.1:" + std::to_string(iceport) + "?transport=udp",
                                      "--turn-secret-file", (dir_ / "turn.secret").string(), "--turn-ttl", "600",
                                      "--hello-timeout", "1", "--ping-interval", "5", "--wrong-password-limit", "2",
                                      "--wrong-password-block", "120", "--network-wrong-password-limit", "1000",
                                      "--handshake-limit", "100000",
                                      "--register-limit", "100000", "--flood-limit", "1000",
                                      "--send-queue-limit", "262144"}));
  }

  static void TearDownTestSuite() {
    if (server_) {
      // SIGTERM lets the server close its sockets; the wait is bounded at 5 s.
      server_->Process().Signal(SIGTERM);
      server_->Process().Wait(Ms(5000));
      delete server_;
      server_ = nullptr;
    }
    // coturn is stopped only when its pid was read at setup.
    if (turnPid_) RunCommand(std::string(MORVANTA_SOURCE_DIR) + "/scripts/turn-stop " + std::to_string(turnPid_));
    fs::remove_all(dir_);
  }

  static std::string Ca() { return (dir_ / "pki" / "ca.pem").string(); }
  static uint16_t Port() { return server_->Port(); }

  // Registers through POST /register on the suite's server, or on the given port; a body that is
  // not a JSON object yields an empty Identity.
  static Identity Register(uint16_t port = 0) {
    auto r = HttpsRequest(port ? port : Port(), Ca(), "POST", "/register", R"({"app_version":"0.7.4"})");
    auto j = ParseJsonObject(r.body);
    EXPECT_EQ(r.status, 200) << r.error << r.body;
    if (!j) return {};
    return {GetString(*j, "id"), GetString(*j, "secret")};
  }

  // The id and role go in the query; the client is returned even when the upgrade failed, so the
  // caller's later steps fail visibly too.
  static std::unique_ptr<WsClient> Open(const std::string& id, const char* role, uint16_t port = 0) {
    auto c = std::make_unique<WsClient>(Ca());
    int status = c->Connect(port ? port : Port(), "/ws?id=" + id + "&role=" + role);
    EXPECT_EQ(status, 101);
    return c;
  }

  // An online host.
  static std::unique_ptr<WsClient> Host(const Identity& host) {
    auto c = Open(host.id, "host");
    c->Send(Hello(host));
    EXPECT_EQ(TypeOf(c->Next()), "registered");
    return c;
  }

  // A viewer paired with `host` up to the point where the host has seen the proof.
  static std::unique_ptr<WsClient> ProvedViewer(WsClient& host, const Identity& hostId, const Identity& viewer) {
    // The steps in order: the viewer's hello reaches the host as an auth-request naming the
    // viewer, the host's challenge reaches the viewer unchanged, and the viewer's proof reaches
    // the host. The nonces and the proof are fixed strings of fixed length.
    auto v = Open(hostId.id, "viewer");
    v->Send(Hello(viewer));
    Json req = Parsed(host.Next());
    EXPECT_EQ(GetString(req, "type"), "auth-request");
    EXPECT_EQ(GetString(req, "from"), viewer.id);
    host.Send(Msg({{"type", "auth-challenge"}, {"nh", std::string(32, 'a')}}));
    EXPECT_EQ(Parsed(v->Next()), (Json{{"type", "auth-challenge"}, {"nh", std::string(32, 'a')}}));
    v->Send(Msg({{"type", "auth-proof"}, {"nv", std::string(32, 'b')}, {"proof", std::string(64, 'c')},
                 {"relay", false}}));
    EXPECT_EQ(TypeOf(host.Next()), "auth-proof");
    return v;
  }

  struct Pair {
    Identity hostId, viewerId;
    std::unique_ptr<WsClient> host, viewer;
    Json accept, ice;
  };
  // Ends with the viewer holding the "accept" reply and the host the "ice" message, each with
  // iceServers.
  static Pair Session() {
    Pair p;
    p.hostId = Register();
    p.viewerId = Register();
    p.host = Host(p.hostId);
    p.viewer = ProvedViewer(*p.host, p.hostId, p.viewerId);
    p.host->Send(Msg({{"type", "accept"}}));
    p.accept = Parsed(p.viewer->Next());
    p.ice = Parsed(p.host->Next());
    return p;
  }

  // /metrics of the suite's server, or of the server on that metrics port.
  static std::string Metrics(uint16_t metricsPort = 0) {
    // Fetched with HttpGet on the metrics port rather than with HttpsRequest on the public one.
    return HttpGet(metricsPort ? metricsPort : server_->MetricsPort(), "/metrics").body;
  }
  // Finds a sample at the start of a line, followed by a space, and parses its value; -1 when the
  // sample is absent. For "\nmorvanta_registrations_total 7" it returns 7.
  static long MetricValue(const std::string& text, const std::string& sample) {
    size_t at = text.find("\n" + sample + " ");
    if (at == std::string::npos) return -1;
    // The 2 skips the newline before the sample and the space after it.
    return std::stol(text.substr(at + sample.size() + 2));
  }

  // Static so one directory, server and coturn serve every test of the suite.
  static inline fs::path dir_;
  static inline Server* server_ = nullptr;
  static inline uint16_t turnPort_ = 0;
  static inline int turnPid_ = 0;
  static inline std::string turnSecret_;
};

TEST_F(ServerE2E, RegistrationAndPlainEndpoints) {
  Identity a = Register(), b = Register();
  EXPECT_TRUE(IsValidPeerId(a.id) && a.id[0] != '0') << a.id;
  EXPECT_EQ(a.secret.size(), 64u);
  EXPECT_EQ(a.secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a.id, b.id);

  struct Case {
    const char* method;
    const char* target;
    const char* body;
    int status;
  } cases[] = {
      {"GET", "/healthz", "", 200},       {"GET", "/register", "", 405},     {"POST", "/register", "not json", 400},
      {"GET", "/nothing", "", 404},        {"GET", "/ws?id=123456789&role=host", "", 404},
  };
  // GET on /ws without an upgrade gets 404; /register takes only POST with a JSON body.
  for (const auto& c : cases) {
    EXPECT_EQ(HttpsRequest(Port(), Ca(), c.method, c.target, c.body).status, c.status) << c.method << " " << c.target;
  }
  std::string metrics = Metrics();
  // At least 2, since the shared server also counts other tests' registrations.
  EXPECT_GE(MetricValue(metrics, "morvanta_registrations_total"), 2);
  EXPECT_NE(metrics.find("# TYPE morvanta_connections gauge"), std::string::npos);
  EXPECT_NE(metrics.find("morvanta_connections{role=\"host\"}"), std::string::npos);
}

TEST_F(ServerE2E, HelloAcceptedAndRefused) {
  Identity host = Register(), other = Register();
  auto ok = Host(host);

  struct Case {
    const char* name;
    std::string query;
    std::string hello;
    const char* error;
  } cases[] = {
      {"wrong secret", host.id, Hello({host.id, std::string(64, '0')}), "unknown ID or wrong secret"},
      {"unknown ID", "100000000", Hello({"100000000", other.secret}), "unknown ID or wrong secret"},
      {"host under another ID", host.id, Hello(other), "a host may only connect under its own ID"},
      {"not a hello", host.id, Msg({{"type", "offer"}, {"sdp", "x"}}), nullptr},
  };
  // A wrong secret and an unknown ID get the same message, so the reply does not tell which; a
  // first message that is not a hello closes the socket without an error message. Each case ends
  // with close code 1008, the WebSocket policy-violation code.
  for (const auto& c : cases) {
    auto s = Open(c.query, "host");
    s->Send(c.hello);
    if (c.error) {
      Json err = Parsed(s->Next());
      EXPECT_EQ(GetString(err, "type"), "error") << c.name;
      EXPECT_EQ(GetString(err, "message"), c.error) << c.name;
    }
    int code = 0;
    EXPECT_TRUE(s->WaitClosed(Ms(3000), &code)) << c.name;
    EXPECT_EQ(code, 1008) << c.name;
  }
  // The refused attempts did not disturb the registered host.
  ok->Send(Msg({{"type", "path"}, {"path", "DIRECT"}}));
  // A "path" message from a host without a viewer brings no reply and does not close it.
  EXPECT_FALSE(ok->Next(Ms(200)));
  EXPECT_FALSE(ok->IsClosed());

  // Silence after the upgrade: closed after the hello time-out (1 s here).
  auto silent = Open(other.id, "host");
  // Nothing is sent after the upgrade, so the 1 s hello timeout closes the socket well within the
  // 4 s wait.
  int code = 0;
  std::string reason;
  EXPECT_TRUE(silent->WaitClosed(Ms(4000), &code, &reason));
  EXPECT_EQ(code, 1008);
  EXPECT_EQ(reason, "hello timeout");

  // Malformed queries are refused at the upgrade.
  WsClient bad(Ca());
  // An ID of five digits and an unknown role are refused with HTTP 400 before any upgrade.
  EXPECT_EQ(bad.Connect(Port(), "/ws?id=12345&role=host"), 400);
  WsClient badRole(Ca());
  EXPECT_EQ(badRole.Connect(Port(), "/ws?id=123456789&role=admin"), 400);
}

TEST_F(ServerE2E, SessionRelaysTheForwardingTableBothWays) {
  Pair p = Session();
  ASSERT_EQ(GetString(p.accept, "type"), "accept");
  ASSERT_EQ(GetString(p.ice, "type"), "ice");
  ASSERT_TRUE(p.accept["iceServers"].is_array());
  EXPECT_EQ(p.accept["iceServers"].size(), 2u);

  // Each message either arrives unchanged or not at all; a marker sent after
  // it shows which.
  const std::vector<std::string> types = {"hello",  "registered", "auth-request", "auth-challenge", "auth-proof",
                                          "auth-fail", "accept",   "reject",       "ice",            "offer",
                                          "answer", "candidate",  "f-offer",      "f-answer",       "f-candidate",
                                          "notice", "error",      "peer-left",    "path",           "bogus"};
  // Only these types pass in each direction; every other type, including "hello" and the unknown
  // "bogus", must be swallowed.
  const std::set<std::string> hostToViewer = {"answer", "candidate", "f-answer", "f-candidate"};
  const std::set<std::string> viewerToHost = {"offer", "candidate", "f-offer", "f-candidate"};
  // What arrives: the type with the catalogue's fields, nothing that was added.
  const std::map<std::string, std::vector<std::string>> fields = {
      {"offer", {"sdp"}},   {"answer", {"sdp"}},           {"candidate", {"candidate", "mid"}},
      {"f-offer", {"sdp", "relay"}}, {"f-answer", {"sdp", "relay"}}, {"f-candidate", {"candidate", "mid"}}};
  for (bool fromHost : {true, false}) {
    WsClient& sender = fromHost ? *p.host : *p.viewer;
    WsClient& receiver = fromHost ? *p.viewer : *p.host;
    const auto& allowed = fromHost ? hostToViewer : viewerToHost;
    for (const auto& type : types) {
      // Every field any type may carry, plus "from" and "iceServers", which no forwarded message
      // may keep.
      Json msg{{"type", type}, {"sdp", "v=0\r\n"}, {"candidate", "candidate:1 1 udp 2122260223 127.0.0.1 4000 typ host"},
               {"mid", "0"}, {"relay", true}, {"from", "999999999"},
               {"iceServers", Json::array({Json{{"urls", "turn:evil.example:3478"}}})}};
      ASSERT_TRUE(sender.Send(Msg(msg)));
      Json marker{{"type", "candidate"}, {"candidate", "marker " + type}, {"mid", "0"}};
      ASSERT_TRUE(sender.Send(Msg(marker)));
      // The first message received is either the forwarded copy or already the marker; a leaked
      // message would show up in place of the marker.
      Json first = Parsed(receiver.Next());
      if (allowed.count(type)) {
        Json expected{{"type", type}};
        // For "candidate" the expected copy is {type, candidate, mid}, with sdp, relay, from and
        // iceServers removed.
        for (const auto& f : fields.at(type)) expected[f] = msg[f];
        EXPECT_EQ(first, expected) << (fromHost ? "host -> viewer " : "viewer -> host ") << type;
        first = Parsed(receiver.Next());
      }
      EXPECT_EQ(first, marker) << (fromHost ? "host -> viewer " : "viewer -> host ") << type << " leaked";
    }
  }
  EXPECT_FALSE(p.host->IsClosed() || p.viewer->IsClosed());

  // Peer-left: the viewer goes, the host hears it and stays online.
  p.viewer.reset();
  EXPECT_EQ(TypeOf(p.host->Next()), "peer-left");
  // ... and the other way round: the host goes, the viewer hears it.
  Identity v2 = Register();
  // A second viewer can pair with the same host, showing it stayed available after the first left.
  auto viewer2 = ProvedViewer(*p.host, p.hostId, v2);
  p.host.reset();
  EXPECT_EQ(TypeOf(viewer2->Next()), "peer-left");

  // Neither secrets nor proofs reach the log.
  std::string log = server_->Process().Output();
  EXPECT_EQ(log.find(p.hostId.secret), std::string::npos);
  EXPECT_EQ(log.find(p.viewerId.secret), std::string::npos);
  EXPECT_EQ(log.find(std::string(64, 'c')), std::string::npos);
  EXPECT_EQ(log.find(turnSecret_), std::string::npos);
}

TEST_F(ServerE2E, AuthProofCarriesFromOfTheViewer) {
  Identity host = Register(), viewer = Register();
  auto h = Host(host);
  auto v = Open(host.id, "viewer");
  v->Send(Hello(viewer));
  ASSERT_EQ(TypeOf(h->Next()), "auth-request");
  h->Send(Msg({{"type", "auth-challenge"}, {"nh", std::string(32, 'd')}}));
  ASSERT_EQ(TypeOf(v->Next()), "auth-challenge");
  // The viewer forges "from"; the host must receive the viewer's registered ID instead, with the
  // other fields unchanged.
  v->Send(Msg({{"type", "auth-proof"}, {"from", "999999999"}, {"nv", std::string(32, 'e')},
               {"proof", std::string(64, 'f')}, {"relay", true}}));
  Json proof = Parsed(h->Next());
  EXPECT_EQ(proof, (Json{{"type", "auth-proof"}, {"from", viewer.id}, {"nv", std::string(32, 'e')},
                         {"proof", std::string(64, 'f')}, {"relay", true}}));
}

TEST_F(ServerE2E, IceServersCarryTurnCredentialsThatCoturnAccepts) {
  // Fails rather than skips when coturn did not start.
  ASSERT_NE(turnPort_, 0) << "coturn (turnserver) did not start: scripts/turn-start failed or is not installed";
  Pair p = Session();
  // The "accept" goes to the viewer and carries the viewer's ID in the TURN username; the "ice"
  // goes to the host and carries the host's.
  for (const auto& [msg, id] : {std::pair{p.accept, p.viewerId.id}, std::pair{p.ice, p.hostId.id}}) {
    const Json& servers = msg["iceServers"];
    ASSERT_EQ(servers.size(), 2u) << msg;
    EXPECT_EQ(servers[0]["urls"], Json::array({"stun:127.0.0.1:" + std::to_string(turnPort_)}));
    const Json& turn = servers[1];
    std::string user = GetString(turn, "username");
    std::string credential = GetString(turn, "credential");
    EXPECT_EQ(user.substr(user.find(':') + 1), id);
    // The username is "expiry:id"; with --turn-ttl 600 the expiry lies 600 s after issue, checked
    // with 10 s of slack each way.
    long expiry = std::stol(user.substr(0, user.find(':')));
    long now = static_cast<long>(std::time(nullptr));
    EXPECT_GE(expiry, now + 590);
    EXPECT_LE(expiry, now + 610);

    std::string error;
    // coturn must grant an allocation on a loopback relay address with these credentials.
    auto relayed = TurnAllocate(turnPort_, user, credential, error);
    ASSERT_TRUE(relayed) << error;
    EXPECT_EQ(relayed->rfind("127.0.0.1:", 0), 0u) << *relayed;

    std::string forged = credential;
    // Switching the first character between 'A' and 'B' always changes the credential.
    forged[0] = forged[0] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(TurnAllocate(turnPort_, user, forged, error)) << "a forged credential must be refused";
  }
}

TEST_F(ServerE2E, OfflineBusyWrongPasswordAndDenied) {
  Identity host = Register(), v1 = Register(), v2 = Register(), v3 = Register();
  // Reads one message, expects an error with this text, then waits for the close.
  auto expectError = [](WsClient& c, const std::string& text) {
    Json e = Parsed(c.Next());
    EXPECT_EQ(GetString(e, "type"), "error");
    EXPECT_EQ(GetString(e, "message"), text);
    EXPECT_TRUE(c.WaitClosed(Ms(3000)));
  };
  // Offline and busy hosts are not told apart from free ones before a proof:
  // the viewer is challenged all the same and hears why only after proving.
  auto challengedThenTold = [&](WsClient& c, const std::string& text) {
    // The nh length matches the 32 characters of a host's own challenge.
    Json challenge = Parsed(c.Next());
    EXPECT_EQ(GetString(challenge, "type"), "auth-challenge") << text;
    EXPECT_EQ(GetString(challenge, "nh").size(), 32u);
    c.Send(Msg({{"type", "auth-proof"}, {"nv", std::string(32, 'b')}, {"proof", std::string(64, 'c')}}));
    expectError(c, text);
  };
  {
    auto v = Open(host.id, "viewer");
    v->Send(Hello(v1));
    // The host is not online yet.
    challengedThenTold(*v, "partner is offline");
  }
  auto h = Host(host);
  // first keeps the host busy for second.
  auto first = ProvedViewer(*h, host, v1);
  {
    auto second = Open(host.id, "viewer");
    second->Send(Hello(v2));
    challengedThenTold(*second, "partner is busy");
  }
  // v1's first wrong password: the viewer is told and closed, the host hears peer-left.
  h->Send(Msg({{"type", "auth-fail"}}));
  expectError(*first, "wrong password");
  EXPECT_EQ(TypeOf(h->Next()), "peer-left");

  auto denied = ProvedViewer(*h, host, v3);
  h->Send(Msg({{"type", "reject"}}));
  expectError(*denied, "the partner denied the connection");
  EXPECT_EQ(TypeOf(h->Next()), "peer-left");

  // Second wrong password of v1 against this host reaches the limit (2 here).
  auto again = ProvedViewer(*h, host, v1);
  h->Send(Msg({{"type", "auth-fail"}}));
  expectError(*again, "wrong password");
  EXPECT_EQ(TypeOf(h->Next()), "peer-left");
  auto blocked = Open(host.id, "viewer");
  blocked->Send(Hello(v1));
  // The limit of 2 is reached, so v1's next hello is refused at once for the 120 s block, shown as
  // 2 minutes.
  expectError(*blocked, "too many wrong passwords, try again in 2 minutes");
  EXPECT_FALSE(h->Next(Ms(300))) << "the host is not bothered by a refused attempt";
  // Another viewer may still try.
  auto other = ProvedViewer(*h, host, v2);
  EXPECT_FALSE(other->IsClosed());
}

TEST_F(ServerE2E, NewHostSocketReplacesTheOld) {
  Identity host = Register(), viewer = Register();
  auto oldSocket = Host(host);
  auto v = ProvedViewer(*oldSocket, host, viewer);
  // A second hello under the same host ID closes the first socket with reason "replaced" and ends
  // its viewer's session.
  auto newSocket = Host(host);
  int code = 0;
  std::string reason;
  EXPECT_TRUE(oldSocket->WaitClosed(Ms(3000), &code, &reason));
  EXPECT_EQ(reason, "replaced");
  EXPECT_EQ(TypeOf(v->Next()), "peer-left");
  // The new socket is the one viewers reach.
  Identity v2 = Register();
  auto v2s = ProvedViewer(*newSocket, host, v2);
  EXPECT_FALSE(v2s->IsClosed());
}

TEST_F(ServerE2E, OversizedBinaryAndMalformedMessagesAreDropped) {
  Pair p = Session();
  std::string before = Metrics();
  // 70000 characters, counted as oversized; then a binary frame, text that is not JSON and a JSON
  // array, the last two both counted as malformed.
  std::string big = Msg({{"type", "candidate"}, {"candidate", std::string(70000, 'x')}, {"mid", "0"}});
  ASSERT_TRUE(p.viewer->Send(big));
  ASSERT_TRUE(p.viewer->SendBinary(std::string(100, '\x01')));
  ASSERT_TRUE(p.viewer->Send("this is not json"));
  ASSERT_TRUE(p.viewer->Send(R"(["candidate"])"));
  Json marker{{"type", "candidate"}, {"candidate", "after the junk"}, {"mid", "0"}};
  ASSERT_TRUE(p.viewer->Send(Msg(marker)));
  // The marker is the first thing the host receives, so none of the junk was forwarded, and the
  // viewer stays connected.
  EXPECT_EQ(Parsed(p.host->Next()), marker);
  EXPECT_FALSE(p.viewer->IsClosed());
  std::string after = Metrics();
  // Metrics are compared as differences, since the shared server carries counts from other tests.
  for (auto [reason, added] : {std::pair{"oversized", 1}, std::pair{"binary", 1}, std::pair{"malformed", 2}}) {
    std::string sample = std::string("morvanta_messages_dropped_total{reason=\"") + reason + "\"}";
    EXPECT_EQ(MetricValue(after, sample) - MetricValue(before, sample), added) << reason;
  }
}

TEST_F(ServerE2E, ClientThatNeverReadsIsDroppedWithoutStallingOthers) {
  Pair stuck = Session();  // its viewer never reads again
  Pair healthy = Session();
  // Each message is about 60 KB, so 900 of them come to about 54 MB; the stuck viewer should be
  // dropped long before.
  std::string chunk = Msg({{"type", "candidate"}, {"candidate", std::string(60000, 'z')}, {"mid", "0"}});
  bool left = false;
  for (int i = 0; i < 900 && !left; ++i) {
    ASSERT_TRUE(stuck.host->Send(chunk));
    // Every tenth message the healthy pair must still exchange a candidate within 2 s, and the
    // stuck host is polled for peer-left.
    if (i % 10 == 9) {
      // Meanwhile the healthy pair keeps talking.
      Json ping{{"type", "candidate"}, {"candidate", "still here " + std::to_string(i)}, {"mid", "0"}};
      healthy.viewer->Send(Msg(ping));
      ASSERT_EQ(Parsed(healthy.host->Next(Ms(2000))), ping) << "relay stalled at " << i;
      auto m = stuck.host->Next(Ms(1));
      left = m && TypeOf(m) == "peer-left";
    }
  }
  // One last 3 s wait in case the peer-left arrived after the loop ended.
  if (!left) left = TypeOf(stuck.host->Next(Ms(3000))) == "peer-left";
  EXPECT_TRUE(left) << "the non-reading viewer was never dropped";
  EXPECT_GE(MetricValue(Metrics(), "morvanta_disconnects_total{reason=\"slow\"}"), 1);
}

TEST_F(ServerE2E, FloodingClientIsDisconnected) {
  Pair p = Session();
  std::string small = Msg({{"type", "candidate"}, {"candidate", "c"}, {"mid", "0"}});
  int code = 0;
  // 1100 messages against the flood limit of 1000; sending stops once the client sees the close.
  for (int i = 0; i < 1100 && !p.viewer->IsClosed(); ++i) p.viewer->Send(small);
  EXPECT_TRUE(p.viewer->WaitClosed(Ms(5000), &code));
  EXPECT_EQ(code, 1008);
  for (int i = 0; i < 1100; ++i) {
    auto m = p.host->Next(Ms(2000));
    // The host drains the forwarded messages until peer-left; a timeout before it fails the
    // expectation.
    if (!m || TypeOf(m) == "peer-left") {
      EXPECT_TRUE(m) << "no peer-left after the flood";
      break;
    }
  }
}

TEST_F(ServerE2E, PingsCountAgainstTheFloodLimit) {
  Pair p = Session();
  int code = 0;
  // Pings alone, with no text messages, trip the same limit.
  for (int i = 0; i < 1100 && !p.viewer->IsClosed(); ++i) p.viewer->SendPing();
  EXPECT_TRUE(p.viewer->WaitClosed(Ms(5000), &code)) << "1100 pings in a moment, flood limit 1000";
  EXPECT_EQ(code, 1008);
  EXPECT_EQ(TypeOf(p.host->Next(Ms(3000))), "peer-left");
}

TEST_F(ServerE2E, AnythingButHelloFirstCloses) {
  Identity host = Register();
  {
    auto s = Open(host.id, "host");
    // A binary frame before any hello.
    ASSERT_TRUE(s->SendBinary(std::string(100, '\x01')));
    int code = 0;
    std::string reason;
    EXPECT_TRUE(s->WaitClosed(Ms(3000), &code, &reason));
    EXPECT_EQ(code, 1008);
    EXPECT_EQ(reason, "hello expected");
  }
  {
    // Above the limit before hello: refused from the frame header, 1009.
    auto s = Open(host.id, "host");
    // 70000 bytes of text before the hello; 1009 is the WebSocket close code for a message too
    // big.
    s->Send(std::string(70000, ' '));
    int code = 0;
    std::string reason;
    EXPECT_TRUE(s->WaitClosed(Ms(3000), &code, &reason));
    EXPECT_EQ(code, 1009) << reason;
  }
  // The socket that did it right is still served.
  auto ok = Host(host);
  EXPECT_FALSE(ok->IsClosed());
}

TEST_F(ServerE2E, RequestsOverTheHttpLimitsGetAStatus) {
  // 100 chunks of hexadecimal size 400, i.e. 1024 bytes each, make a 100 KB body.
  std::string chunked = "POST /register HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 100; ++i) chunked += "400\r\n" + std::string(1024, 'x') + "\r\n";
  chunked += "0\r\n\r\n";
  struct Case {
    const char* name;
    std::string raw;
    int status;
  } cases[] = {
      {"body over 4096", "POST /register HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5000\r\n\r\n" +
                             std::string(5000, '{'), 413},
      {"header over 8192", "GET /healthz HTTP/1.1\r\nHost: localhost\r\nX-Pad: " + std::string(9000, 'p') + "\r\n\r\n",
       431},
      {"chunked body of 100 KB", chunked, 413},
      {"within the limits", "GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n", 200},
  };
  // A Content-Length of 5000 over the 4096 body limit gives 413, a 9000-byte header line over the
  // 8192 header limit 431, and the chunked body 413 without any Content-Length.
  for (const auto& c : cases) {
    auto reply = HttpsRaw(Port(), Ca(), c.raw);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.error;
  }
}

// /metrics is for the operator: on its own (loopback) address, not on the public port.
TEST_F(ServerE2E, MetricsOnlyOnTheMetricsAddress) {
  // The public port does not serve /metrics, and the metrics port serves nothing else.
  EXPECT_EQ(HttpsRequest(Port(), Ca(), "GET", "/metrics").status, 404);
  auto reply = HttpGet(server_->MetricsPort(), "/metrics");
  EXPECT_EQ(reply.status, 200) << reply.error;
  EXPECT_NE(reply.body.find("# TYPE morvanta_sockets gauge"), std::string::npos);
  EXPECT_EQ(HttpGet(server_->MetricsPort(), "/register").status, 404);
}

// Each test of this suite starts its own Server in dir_ with the limits it checks.
class ServerProcessE2E : public ServerE2E {};

// Sockets that never reach the upgrade: capped per network and in all, the
// oldest going first; a slow handshake ends at the deadline; a client from
// another network, and a fresh one from the crowded network, still get in.
TEST_F(ServerProcessE2E, PreUpgradeSocketsAreCappedOldestFirst) {
  Server s;
  // Caps of 12 pending sockets in all and 8 per network, a 3 s handshake deadline, and a handshake
  // limit raised to 1000.
  ASSERT_TRUE(s.Start(dir_, {"--max-pending", "12", "--max-pending-per-network", "8", "--handshake-timeout", "3",
                             "--handshake-limit", "1000"}));
  std::vector<int> crowd;
  // The 20 sockets cycle through four addresses of one /24; with 8 allowed per network each socket
  // past the eighth displaces the oldest.
  for (int i = 0; i < 20; ++i) crowd.push_back(IdleConnection(s.Port(), "127.0.0." + std::to_string(1 + i % 4)));
  for (int fd : crowd) ASSERT_GE(fd, 0);
  // The first 12 gave way to the last 8 of their /24.
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(ClosedByPeer(crowd[static_cast<size_t>(i)], Ms(1000))) << i;
  for (int i = 12; i < 20; ++i) EXPECT_FALSE(ClosedByPeer(crowd[static_cast<size_t>(i)], Ms(0))) << i;
  std::vector<int> others;
  for (int i = 0; i < 8; ++i) others.push_back(IdleConnection(s.Port(), "127.0.1.1"));
  // connect() returns before the server has accepted; wait until it has.
  long pending = 0;
  // Polls the before-upgrade gauge every 20 ms for up to 1 s.
  morvanta::testing::WaitUntil(Ms(1000), [&] {
    pending = MetricValue(Metrics(s.MetricsPort()), "morvanta_sockets{phase=\"before_upgrade\"}");
    return pending == 12;
  }, Ms(20));
  EXPECT_EQ(pending, 12);
  // The global cap of 12 took the four oldest of the crowd, not the newcomers.
  for (int i = 12; i < 16; ++i) EXPECT_TRUE(ClosedByPeer(crowd[static_cast<size_t>(i)], Ms(1000))) << i;
  for (int fd : others) EXPECT_FALSE(ClosedByPeer(fd, Ms(0)));
  // A real client from the crowded network still registers.
  EXPECT_EQ(HttpsRequest(s.Port(), Ca(), "POST", "/register", R"({"app_version":"0.7.4"})").status, 200);
  // Idle sockets end at the handshake deadline (3 s here).
  for (int fd : others) EXPECT_TRUE(ClosedByPeer(fd, Ms(4000)));
  // Closing the rest brings the before-upgrade gauge back to 0.
  for (int fd : crowd) close(fd);
  for (int fd : others) close(fd);
  EXPECT_EQ(MetricValue(Metrics(s.MetricsPort()), "morvanta_sockets{phase=\"before_upgrade\"}"), 0);
}

// --max-connections counts every accepted socket: with WebSockets at the cap,
// a further socket is closed at once instead of waiting for its upgrade.
TEST_F(ServerProcessE2E, MaxConnectionsCountsEverySocket) {
  Server s;
  // Three WebSocket hosts fill --max-connections 3 before the idle socket arrives.
  ASSERT_TRUE(s.Start(dir_, {"--max-connections", "3", "--handshake-limit", "1000"}));
  Identity a = Register(s.Port()), b = Register(s.Port()), c = Register(s.Port());
  std::vector<std::unique_ptr<WsClient>> hosts;
  for (const auto& id : {a, b, c}) {
    hosts.push_back(Open(id.id, "host", s.Port()));
    hosts.back()->Send(Hello(id));
    ASSERT_EQ(TypeOf(hosts.back()->Next()), "registered");
  }
  int fd = IdleConnection(s.Port());
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(ClosedByPeer(fd, Ms(2000)));
  close(fd);
  EXPECT_GE(MetricValue(Metrics(s.MetricsPort()), "morvanta_disconnects_total{reason=\"capacity\"}"), 1);
  // Closing one host frees a slot, so a /healthz request gets through within 5 s.
  hosts.pop_back();
  EXPECT_TRUE(morvanta::testing::WaitUntil(
      Ms(5000), [&] { return HttpsRequest(s.Port(), Ca(), "GET", "/healthz").status == 200; }, Ms(50)))
      << "room again once one has gone";
}

// A viewer that never proves cannot keep the host busy: its attempt ends.
TEST_F(ServerProcessE2E, UnansweredPairingEnds) {
  Server s;
  // Neither side answers the auth-request; after the 2 s pairing timeout the viewer is told and
  // closed, the host hears peer-left, and the host then takes the next viewer.
  ASSERT_TRUE(s.Start(dir_, {"--pairing-timeout", "2", "--handshake-limit", "1000"}));
  Identity host = Register(s.Port()), silent = Register(s.Port()), partner = Register(s.Port());
  auto h = Open(host.id, "host", s.Port());
  h->Send(Hello(host));
  ASSERT_EQ(TypeOf(h->Next()), "registered");
  auto v = Open(host.id, "viewer", s.Port());
  v->Send(Hello(silent));
  ASSERT_EQ(TypeOf(h->Next()), "auth-request");
  Json err = Parsed(v->Next(Ms(5000)));
  EXPECT_EQ(GetString(err, "message"), "the partner did not answer in time");
  EXPECT_TRUE(v->WaitClosed(Ms(2000)));
  EXPECT_EQ(TypeOf(h->Next()), "peer-left");
  auto next = Open(host.id, "viewer", s.Port());
  next->Send(Hello(partner));
  Json req = Parsed(h->Next());
  EXPECT_EQ(GetString(req, "type"), "auth-request");
  EXPECT_EQ(GetString(req, "from"), partner.id);
}

TEST_F(ServerProcessE2E, DatabaseFilesArePrivate) {
  Server s;
  std::string db = (dir_ / "private.db").string();
  // The database path is given explicitly so its WAL and SHM companions can be checked after one
  // registration.
  ASSERT_TRUE(s.Start(dir_, {}, db));
  Register(s.Port());
  for (const std::string& p : {db, db + "-wal", db + "-shm"}) {
    ASSERT_TRUE(fs::exists(p)) << p;
    EXPECT_EQ(fs::status(p).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none) << p;
  }
}

TEST_F(ServerProcessE2E, HandshakeAndRegistrationRateLimitsAnswer429) {
  Server limited;
  // Handshake limit 3 and registration limit 2: the third registration and the fourth upgrade get
  // 429, each counted once under its endpoint.
  ASSERT_TRUE(limited.Start(dir_, {"--handshake-limit", "3", "--register-limit", "2"}));
  Identity a = Register(limited.Port());
  Register(limited.Port());
  EXPECT_EQ(HttpsRequest(limited.Port(), Ca(), "POST", "/register", R"({"app_version":"0.7.4"})").status, 429);
  std::vector<std::unique_ptr<WsClient>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_unique<WsClient>(Ca()));
    EXPECT_EQ(open.back()->Connect(limited.Port(), "/ws?id=" + a.id + "&role=host"), 101) << i;
  }
  WsClient refused(Ca());
  EXPECT_EQ(refused.Connect(limited.Port(), "/ws?id=" + a.id + "&role=host"), 429);
  std::string metrics = Metrics(limited.MetricsPort());
  EXPECT_EQ(MetricValue(metrics, "morvanta_rate_limited_total{endpoint=\"ws\"}"), 1);
  EXPECT_EQ(MetricValue(metrics, "morvanta_rate_limited_total{endpoint=\"register\"}"), 1);
}

TEST_F(ServerProcessE2E, SigtermClosesSocketsWith1001) {
  Server s;
  ASSERT_TRUE(s.Start(dir_, {}));
  Identity host = Register(s.Port());
  auto h = Open(host.id, "host", s.Port());
  h->Send(Hello(host));
  ASSERT_EQ(TypeOf(h->Next()), "registered");
  // SIGTERM closes the host socket with 1001, the WebSocket going-away code, and the process exits
  // with status 0.
  s.Process().Signal(SIGTERM);
  int code = 0;
  EXPECT_TRUE(h->WaitClosed(Ms(5000), &code));
  EXPECT_EQ(code, 1001);
  EXPECT_EQ(s.Process().Wait(Ms(5000)), 0);
}

TEST(ServerCommandLine, HelpAndUsageErrors) {
  int status = 0;
  // --help exits 0 and lists --turn-secret-file; an unknown option exits 2.
  std::string help = RunCommand(std::string(MORVANTA_SERVER_BIN) + " --help", &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(help.find("--turn-secret-file"), std::string::npos);
  RunCommand(std::string(MORVANTA_SERVER_BIN) + " --no-such-option 2>/dev/null", &status);
  EXPECT_EQ(status, 2);
  // A TURN secret file that others can read is refused with the way out.
  auto secret = fs::temp_directory_path() / ("open_secret_" + std::to_string(getpid()));
  std::ofstream(secret) << "s\n";
  // Others may read this file, so the server must exit 2 and mention chmod 600.
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  std::string out = RunCommand(std::string(MORVANTA_SERVER_BIN) + " --cert c --key k --turn-secret-file " +
                                   secret.string() + " 2>&1",
                               &status);
  EXPECT_EQ(status, 2);
  EXPECT_NE(out.find("chmod 600"), std::string::npos) << out;
  fs::remove(secret);
}

}  // namespace
