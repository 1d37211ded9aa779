// Three morvanta-server instances behind HAProxy, sharing PostgreSQL and
// Redis, started by scripts/cluster-start once for the whole suite. Clients
// reach a chosen instance directly (with the PROXY line the balancer would
// send) or go through the balancer as real clients do.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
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

Json Parsed(const std::optional<std::string>& text) {
  if (!text) return Json();
  auto j = ParseJsonObject(*text);
  return j ? *j : Json();
}

// The next message of `type`, skipping others; empty when none comes in time.
Json NextOfType(WsClient& c, const std::string& type, Ms timeout = Ms(5000)) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    auto left = std::chrono::duration_cast<Ms>(until - std::chrono::steady_clock::now());
    auto m = c.Next(std::max(left, Ms(1)));
    if (!m) return Json();
    Json j = Parsed(m);
    if (GetString(j, "type") == type) return j;
  }
  return Json();
}

class ClusterE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / (std::string("morvanta_cluster_e2e_") + std::to_string(getpid()));
    fs::remove_all(dir_);
    int status = 0;
    std::string out = RunCommand("MORVANTA_SERVER_BIN=" + std::string(MORVANTA_SERVER_BIN) + " " +
                                     std::string(MORVANTA_SOURCE_DIR) + "/scripts/cluster-start " + dir_.string() +
                                     " 3 -- --handshake-limit 100000 --register-limit 100000 --wrong-password-limit 2"
                                     " --network-wrong-password-limit 1000 --ping-interval 5 2>&1",
                                 &status);
    ASSERT_EQ(status, 0) << out;
    std::ifstream env(dir_ / "cluster.env");
    for (std::string line; std::getline(env, line);) {
      size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string value = line.substr(eq + 1);
      if (!value.empty() && value.front() == '"') value = value.substr(1, value.size() - 2);
      env_[line.substr(0, eq)] = value;
    }
    started_ = true;
  }

  static void TearDownTestSuite() {
    if (fs::exists(dir_ / ".morvanta-cluster")) {
      RunCommand(std::string(MORVANTA_SOURCE_DIR) + "/scripts/cluster-stop " + dir_.string() + " 2>&1");
    }
  }

  void SetUp() override { ASSERT_TRUE(started_); }

  static std::string Ca() { return (dir_ / "pki" / "ca.pem").string(); }
  static uint16_t Balancer() { return static_cast<uint16_t>(std::stoi(env_.at("CLUSTER_PORT"))); }
  static uint16_t InstancePort(int n) {
    return static_cast<uint16_t>(std::stoi(env_.at(std::string("CLUSTER_S") + std::to_string(n) + "_PORT")));
  }
  static uint16_t MetricsPort(int n) {
    std::istringstream ports(env_.at("CLUSTER_METRICS_PORTS"));
    std::string p;
    for (int i = 0; i < n; ++i) ports >> p;
    return static_cast<uint16_t>(std::stoi(p));
  }
  static pid_t InstancePid(int n) {
    std::istringstream pids(env_.at("CLUSTER_SERVER_PIDS"));
    std::string p;
    for (int i = 0; i < n; ++i) pids >> p;
    return static_cast<pid_t>(std::stoi(p));
  }
  // A metric's value on instance n (the first sample whose line starts with `sample`).
  static double Metric(int n, const std::string& sample) {
    auto r = HttpGet(MetricsPort(n), "/metrics");
    std::istringstream lines(r.body);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(sample + " ", 0) == 0) return std::stod(line.substr(sample.size() + 1));
    }
    return -1;
  }

  static Identity Register() {
    auto r = HttpsRequest(Balancer(), Ca(), "POST", "/register", R"({"app_version":"0.7.4"})");
    auto j = ParseJsonObject(r.body);
    EXPECT_EQ(r.status, 200) << r.error << r.body;
    if (!j) return {};
    return {GetString(*j, "id"), GetString(*j, "secret")};
  }

  // A socket on instance n (0: through the balancer), hello sent.
  static std::unique_ptr<WsClient> Open(int n, const std::string& query, const char* role, const Identity& who) {
    auto c = std::make_unique<WsClient>(Ca());
    uint16_t port = n ? InstancePort(n) : Balancer();
    if (n) c->SetPreface(std::string("PROXY TCP4 127.0.0.1 127.0.0.1 40000 ") + std::to_string(port) + "\r\n");
    EXPECT_EQ(c->Connect(port, "/ws?id=" + query + "&role=" + role), 101);
    c->Send(Hello(who));
    return c;
  }
  static std::unique_ptr<WsClient> Host(int n, const Identity& who) {
    auto c = Open(n, who.id, "host", who);
    EXPECT_EQ(GetString(NextOfType(*c, "registered"), "type"), "registered") << "instance " << n;
    return c;
  }

  // Viewer `viewer` of host `host` up to the host's auth-proof; true when it got there.
  static bool Prove(WsClient& host, WsClient& viewer, const Identity& viewerId) {
    Json req = NextOfType(host, "auth-request");
    if (GetString(req, "from") != viewerId.id) return false;
    host.Send(DumpCompact(Json{{"type", "auth-challenge"}, {"nh", std::string(32, 'a')}}));
    if (GetString(NextOfType(viewer, "auth-challenge"), "nh") != std::string(32, 'a')) return false;
    viewer.Send(DumpCompact(Json{{"type", "auth-proof"}, {"nv", std::string(32, 'b')},
                                 {"proof", std::string(64, 'c')}, {"from", "999999999"}}));
    return GetString(NextOfType(host, "auth-proof"), "from") == viewerId.id;
  }
  // The rest of a session: accept, offer, answer, candidates each way.
  static void RunSession(WsClient& host, WsClient& viewer) {
    host.Send(DumpCompact(Json{{"type", "accept"}}));
    Json accept = NextOfType(viewer, "accept");
    EXPECT_TRUE(accept.contains("iceServers"));
    EXPECT_EQ(GetString(NextOfType(host, "ice"), "type"), "ice");
    viewer.Send(DumpCompact(Json{{"type", "offer"}, {"sdp", "v=0 offer"}}));
    EXPECT_EQ(GetString(NextOfType(host, "offer"), "sdp"), "v=0 offer");
    host.Send(DumpCompact(Json{{"type", "answer"}, {"sdp", "v=0 answer"}}));
    EXPECT_EQ(GetString(NextOfType(viewer, "answer"), "sdp"), "v=0 answer");
    for (int i = 0; i < 5; ++i) {
      viewer.Send(DumpCompact(Json{{"type", "candidate"}, {"candidate", std::string("v") + std::to_string(i)}, {"mid", "0"}}));
      host.Send(DumpCompact(Json{{"type", "candidate"}, {"candidate", std::string("h") + std::to_string(i)}, {"mid", "0"}}));
    }
    for (int i = 0; i < 5; ++i) {  // in order
      EXPECT_EQ(GetString(NextOfType(host, "candidate"), "candidate"), std::string("v") + std::to_string(i));
      EXPECT_EQ(GetString(NextOfType(viewer, "candidate"), "candidate"), std::string("h") + std::to_string(i));
    }
  }

  static inline fs::path dir_;
  static inline std::map<std::string, std::string> env_;
  static inline bool started_ = false;
  static inline std::vector<Identity> registered_;
};

TEST_F(ClusterE2E, ConcurrentRegistrationsAreUniqueAndKnownEverywhere) {
  constexpr int kThreads = 8, kEach = 10;
  std::vector<std::vector<Identity>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(Register());
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> ids;
  for (const auto& list : got) {
    for (const auto& who : list) {
      EXPECT_TRUE(IsValidPeerId(who.id));
      ids.insert(who.id);
      registered_.push_back(who);
    }
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kEach));
  // The balancer spread them, and every instance knows every identity.
  for (int n = 1; n <= 3; ++n) {
    EXPECT_GT(Metric(n, "morvanta_registrations_total"), 0) << "instance " << n;
    auto host = Host(n, registered_[static_cast<size_t>(n)]);
  }
  // /healthz through the balancer.
  EXPECT_EQ(HttpsRequest(Balancer(), Ca(), "GET", "/healthz").status, 200);
}

TEST_F(ClusterE2E, InstancesTakeOnlyConnectionsThatStartWithAProxyLine) {
  // Straight TLS, a malformed line and an overlong one are closed at once;
  // a well-formed line is followed by TLS as usual.
  for (std::string start : {std::string(), std::string("PROXY TCP4 bogus 127.0.0.1 1 2\r\n"),
                            std::string("PROXY ") + std::string(200, '1')}) {
    EXPECT_EQ(HttpsRequest(InstancePort(1), Ca(), "GET", "/healthz", {}, start).status, 0) << start.substr(0, 40);
  }
  std::string good = std::string("PROXY TCP6 2001:db8::1 ::1 40000 ") + std::to_string(InstancePort(1)) + "\r\n";
  EXPECT_EQ(HttpsRequest(InstancePort(1), Ca(), "GET", "/healthz", {}, good).status, 200);
}

TEST_F(ClusterE2E, SessionWithHostAndViewerOnDifferentInstances) {
  Identity h = Register(), v = Register();
  auto host = Host(1, h);
  double sentBefore = Metric(2, "morvanta_instance_messages_total{direction=\"sent\"}");
  auto viewer = Open(2, h.id, "viewer", v);
  ASSERT_TRUE(Prove(*host, *viewer, v));
  RunSession(*host, *viewer);
  viewer.reset();  // the viewer's socket goes
  EXPECT_EQ(GetString(NextOfType(*host, "peer-left"), "type"), "peer-left");
  // pair, auth-proof, offer, five candidates and more went from instance 2 to 1.
  EXPECT_GE(Metric(2, "morvanta_instance_messages_total{direction=\"sent\"}"), sentBefore + 8);
  EXPECT_GE(Metric(2, "morvanta_viewers_routed_total"), 1);

  // The host stays for the next viewer, which the host sends away: the
  // viewer on the other instance hears peer-left.
  auto second = Open(3, h.id, "viewer", v);
  ASSERT_TRUE(Prove(*host, *second, v));
  host.reset();
  EXPECT_EQ(GetString(NextOfType(*second, "peer-left"), "type"), "peer-left");
  EXPECT_TRUE(second->WaitClosed(Ms(5000)));
}

TEST_F(ClusterE2E, NewHostSocketOnAnotherInstanceReplacesTheOld) {
  Identity h = Register(), v = Register();
  auto old = Host(1, h);
  auto fresh = Host(2, h);
  int code = 0;
  std::string reason;
  ASSERT_TRUE(old->WaitClosed(Ms(5000), &code, &reason));
  EXPECT_EQ(code, 1000);
  EXPECT_EQ(reason, "replaced");
  // A viewer on the third instance reaches the new socket.
  auto viewer = Open(3, h.id, "viewer", v);
  EXPECT_EQ(GetString(NextOfType(*fresh, "auth-request"), "from"), v.id);
  EXPECT_FALSE(fresh->IsClosed());
}

TEST_F(ClusterE2E, WrongPasswordBlockHoldsWhenTheViewerSwitchesInstance) {
  Identity h = Register(), v = Register();
  auto host = Host(1, h);
  for (int n : {2, 3}) {  // two wrong passwords, the limit, through two instances
    auto viewer = Open(n, h.id, "viewer", v);
    ASSERT_TRUE(Prove(*host, *viewer, v)) << n;
    host->Send(DumpCompact(Json{{"type", "auth-fail"}}));
    EXPECT_EQ(GetString(NextOfType(*viewer, "error"), "message"), "wrong password");
    EXPECT_TRUE(viewer->WaitClosed(Ms(5000)));
    EXPECT_EQ(GetString(NextOfType(*host, "peer-left"), "type"), "peer-left");
  }
  for (int n : {1, 2, 3}) {
    auto viewer = Open(n, h.id, "viewer", v);
    std::string message = GetString(NextOfType(*viewer, "error"), "message");
    EXPECT_NE(message.find("too many wrong passwords"), std::string::npos) << n << ": " << message;
  }
  EXPECT_TRUE(NextOfType(*host, "auth-request", Ms(300)).is_null());  // the host heard of none of them
}

// Last: it kills instance 3.
TEST_F(ClusterE2E, KilledInstanceLosesOnlyItsSockets) {
  ASSERT_FALSE(registered_.empty());
  Identity h1 = Register(), h3 = Register(), v = Register(), v2 = Register();
  // A session between instances 1 and 2, and a host on instance 3.
  auto host1 = Host(1, h1);
  auto viewer = Open(2, h1.id, "viewer", v);
  ASSERT_TRUE(Prove(*host1, *viewer, v));
  host1->Send(DumpCompact(Json{{"type", "accept"}}));
  ASSERT_EQ(GetString(NextOfType(*viewer, "accept"), "type"), "accept");
  auto host3 = Host(3, h3);

  ASSERT_EQ(kill(InstancePid(3), SIGKILL), 0);
  EXPECT_TRUE(host3->WaitClosed(Ms(5000)));

  // The host comes back through the balancer, as the app does after its
  // reconnect delay, and a new session to it succeeds.
  // Until the balancer's checks notice the loss, an attempt may fail like
  // the app's would; the app tries again.
  std::unique_ptr<WsClient> back;
  morvanta::testing::WaitUntil(Ms(40000), [&] {
    auto c = std::make_unique<WsClient>(Ca());
    if (c->Connect(Balancer(), "/ws?id=" + h3.id + "&role=host") == 101 && c->Send(Hello(h3)) &&
        GetString(NextOfType(*c, "registered", Ms(2000)), "type") == "registered")
      back = std::move(c);
    return back != nullptr;
  }, Ms(300));
  ASSERT_TRUE(back);
  auto viewer3 = Open(0, h3.id, "viewer", v2);
  ASSERT_TRUE(Prove(*back, *viewer3, v2));
  RunSession(*back, *viewer3);

  // The other instances' session was not disturbed.
  viewer->Send(DumpCompact(Json{{"type", "offer"}, {"sdp", "after the loss"}}));
  EXPECT_EQ(GetString(NextOfType(*host1, "offer"), "sdp"), "after the loss");
  EXPECT_FALSE(viewer->IsClosed());

  // Nothing in the registry was lost: identities registered before still say hello.
  for (size_t i = 0; i < registered_.size(); i += 16) auto h = Host(0, registered_[i]);
}

// Last of all: it stops Redis for a moment, then the database for good.
TEST_F(ClusterE2E, HealthzReportsAnUnreachableRedisOrDatabase) {
  auto health = [](int n) {
    std::string proxy = std::string("PROXY TCP4 127.0.0.1 127.0.0.1 40000 ") + std::to_string(InstancePort(n)) + "\r\n";
    return HttpsRequest(InstancePort(n), Ca(), "GET", "/healthz", {}, proxy).status;
  };
  auto waitFor = [&](int n, int status) {
    return morvanta::testing::WaitUntil(Ms(10000), [&] { return health(n) == status; }, Ms(100));
  };
  ASSERT_TRUE(waitFor(1, 200));
  std::string redisPid = RunCommand("cat " + (dir_ / "redis" / "redis.pid").string());
  ASSERT_FALSE(redisPid.empty());
  pid_t redis = static_cast<pid_t>(std::stoi(redisPid));
  ASSERT_EQ(kill(redis, SIGSTOP), 0);
  EXPECT_TRUE(waitFor(1, 503)) << "Redis stopped";
  ASSERT_EQ(kill(redis, SIGCONT), 0);
  EXPECT_TRUE(waitFor(1, 200)) << "Redis back";

  std::string asEngine = getuid() == 0 ? "runuser -u nobody -- " : "";
  std::string pgBin = RunCommand("ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1 | tr -d '\\n'");
  int status = 0;
  RunCommand(asEngine + pgBin + "/pg_ctl -D " + (dir_ / "pg" / "data").string() + " -m fast -w stop 2>&1", &status);
  ASSERT_EQ(status, 0);
  EXPECT_TRUE(waitFor(1, 503)) << "database stopped";
}

}  // namespace
