// Several hubs sharing one store, as instances behind a load balancer do:
// where a viewer's messages go, "replaced" across instances, shared
// wrong-password counts, and an instance that stops answering.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "core/json.h"
#include "server/hub.h"
#include "server/hub_store.h"

using namespace morvanta;
using namespace morvanta::server;

namespace {

constexpr const char kHostId[] = "100000001";
constexpr const char kViewerId[] = "200000002";
constexpr int64_t kUnixStart = 1700000000;

std::string SecretOf(std::string_view id) { return "secret-of-" + std::string(id); }

// What the instances share: presence, which instances are alive, their
// channels, and the counters (kept by one in-memory store).
struct SharedState {
  std::map<std::string, std::string> presence;
  std::set<std::string> alive;
  std::map<std::string, std::deque<std::string>> channels;
  LocalHubStore counters{60000, "shared"};
};

class FakeStore : public HubStore {
 public:
  FakeStore(SharedState& shared, std::string name) : shared_(shared), name_(std::move(name)) {
    shared_.alive.insert(name_);
  }
  const std::string& Instance() const override { return name_; }
  std::string ClaimHost(const std::string& id) override {
    std::string previous = shared_.presence.count(id) ? shared_.presence[id] : std::string();
    shared_.presence[id] = name_;
    return previous;
  }
  void ReleaseHost(const std::string& id) override {
    auto it = shared_.presence.find(id);
    if (it != shared_.presence.end() && it->second == name_) shared_.presence.erase(it);
  }
  std::string HostInstance(const std::string& id) override {
    auto it = shared_.presence.find(id);
    if (it == shared_.presence.end() || !shared_.alive.count(it->second)) return {};
    return it->second;
  }
  void RefreshHosts(const std::vector<std::string>&) override {}
  void Heartbeat() override {}
  bool InstanceAlive(const std::string& instance) override { return shared_.alive.count(instance) > 0; }
  void Publish(const std::string& instance, const std::string& text) override {
    shared_.channels[instance].push_back(text);
  }
  void AddEvent(const std::string& key, int weight, HubTime now) override {
    shared_.counters.AddEvent(key, weight, now);
  }
  int Sum(const std::string& key, HubTime now) override { return shared_.counters.Sum(key, now); }
  int64_t MsUntilBelow(const std::string& key, int limit, HubTime now) override {
    return shared_.counters.MsUntilBelow(key, limit, now);
  }
  bool IsTrusted(const std::string& viewer, const std::string& host, int64_t nowUnix, int64_t seconds) override {
    return shared_.counters.IsTrusted(viewer, host, nowUnix, seconds);
  }
  void Trust(const std::string& viewer, const std::string& host, int64_t nowUnix) override {
    shared_.counters.Trust(viewer, host, nowUnix);
  }

 private:
  SharedState& shared_;
  std::string name_;
};

HubLimits Limits() {
  HubLimits l;
  l.wrongPasswordLimit = 2;
  l.wrongPasswordBlockMs = 60000;
  return l;
}

IceConfig Ice() {
  IceConfig ice;
  ice.stunUrls = {"stun:stun.example.org:3478"};
  return ice;
}

bool Verify(std::string_view id, std::string_view secret, int64_t& created) {
  created = 0;
  return secret == SecretOf(id);
}

// Actions of one instance's hub for its own sockets.
struct Instance {
  Instance(SharedState& shared, const std::string& name)
      : hub(Limits(), Ice(), Verify, {}, std::make_shared<FakeStore>(shared, name)) {}
  Hub hub;
  std::vector<HubAction> actions;

  std::vector<Json> SentTo(ConnId c) const {
    std::vector<Json> out;
    for (const auto& a : actions) {
      if (a.kind == HubAction::Kind::Send && a.conn == c) out.push_back(*ParseJsonObject(a.text));
    }
    return out;
  }
  std::vector<std::string> TypesTo(ConnId c) const {
    std::vector<std::string> t;
    for (const auto& m : SentTo(c)) t.push_back(GetString(m, "type"));
    return t;
  }
  std::optional<HubAction> CloseOf(ConnId c) const {
    for (const auto& a : actions) {
      if (a.kind == HubAction::Kind::Close && a.conn == c) return a;
    }
    return std::nullopt;
  }
};

class HubInstances : public ::testing::Test {
 protected:
  HubInstances() {
    for (const char* name : {"a", "b"}) inst_.emplace(name, std::make_unique<Instance>(shared_, name));
  }
  Instance& A() { return *inst_.at("a"); }
  Instance& B() { return *inst_.at("b"); }
  HubTime Now() const { return HubTime{mono_, kUnixStart + mono_ / 1000}; }

  // Delivers every published message until the channels are empty.
  void Pump() {
    for (bool any = true; any;) {
      any = false;
      for (auto& [name, queue] : shared_.channels) {
        while (!queue.empty()) {
          std::string text = std::move(queue.front());
          queue.pop_front();
          any = true;
          auto it = inst_.find(name);
          if (it != inst_.end() && shared_.alive.count(name)) it->second->hub.Remote(text, Now(), it->second->actions);
        }
      }
    }
  }
  void Clear() {
    for (auto& [name, i] : inst_) i->actions.clear();
  }
  void Receive(Instance& i, ConnId c, const Json& msg) {
    i.hub.Receive(c, Incoming::Text, DumpCompact(msg), Now(), i.actions);
    Pump();
  }
  void Hello(Instance& i, ConnId c, Role role, const std::string& query, const std::string& dev) {
    i.hub.Open(c, role, query, Now(), "10.0.0.0/24");
    Receive(i, c, Json{{"type", "hello"}, {"dev", dev}, {"secret", SecretOf(dev)}, {"ver", "0.7.4"}});
  }
  void Close(Instance& i, ConnId c) {
    i.hub.Closed(c, Now(), i.actions);
    Pump();
  }
  void Tick(Instance& i) {
    i.hub.Tick(Now(), i.actions);
    Pump();
  }
  // A viewer on `vi` that reached the proof; the host answers it.
  void Prove(Instance& hi, ConnId host, Instance& vi, ConnId viewer) {
    Hello(vi, viewer, Role::Viewer, kHostId, kViewerId);
    ASSERT_EQ(hi.TypesTo(host).back(), "auth-request");
    Receive(hi, host, Json{{"type", "auth-challenge"}, {"nh", std::string(32, 'a')}});
    ASSERT_EQ(vi.TypesTo(viewer).back(), "auth-challenge");
    Receive(vi, viewer, Json{{"type", "auth-proof"}, {"nv", std::string(32, 'b')}, {"proof", std::string(64, 'c')}});
    ASSERT_EQ(hi.TypesTo(host).back(), "auth-proof");
  }

  SharedState shared_;
  std::map<std::string, std::unique_ptr<Instance>> inst_;
  int64_t mono_ = 1000;
};

TEST_F(HubInstances, ViewerHelloGoesWhereTheHostIs) {
  struct Case {
    const char* name;
    const char* hostOn;  // instance of the host's socket, or none
    bool hostInstanceAlive;
    bool routed;         // the viewer's messages go to instance a
    bool localRequest;   // instance b's own host socket hears auth-request
  } cases[] = {
      {"host on the same instance", "b", true, false, true},
      {"host on the other instance", "a", true, true, false},
      {"host unknown", nullptr, true, false, false},
      {"host's instance stopped answering", "a", false, false, false},
  };
  ConnId next = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnId host = next++, viewer = next++;
    if (c.hostOn) Hello(*inst_.at(c.hostOn), host, Role::Host, kHostId, kHostId);
    if (!c.hostInstanceAlive) shared_.alive.erase("a");
    Clear();
    const uint64_t routedBefore = B().hub.Counters().routedViewers;
    B().hub.Open(viewer, Role::Viewer, kHostId, Now(), "10.0.0.0/24");
    B().hub.Receive(viewer, Incoming::Text,
                    DumpCompact(Json{{"type", "hello"}, {"dev", kViewerId}, {"secret", SecretOf(kViewerId)}}), Now(),
                    B().actions);
    bool published = !shared_.channels["a"].empty();
    EXPECT_EQ(published, c.routed);
    EXPECT_EQ(B().hub.Counters().routedViewers - routedBefore, c.routed ? 1u : 0u);
    if (c.localRequest) {
      EXPECT_EQ(B().TypesTo(host), std::vector<std::string>{"auth-request"});
    }
    if (!c.routed && !c.localRequest) {
      // Offline: challenged like any other, told the truth after the proof.
      EXPECT_EQ(B().TypesTo(viewer), std::vector<std::string>{"auth-challenge"});
    }
    Pump();
    if (c.routed) {
      EXPECT_EQ(A().TypesTo(host), std::vector<std::string>{"auth-request"});
      EXPECT_EQ(GetString(A().SentTo(host)[0], "from"), kViewerId);
      EXPECT_EQ(A().hub.ProxyCount(), 1u);
    }
    // Clean up for the next case.
    Close(B(), viewer);
    if (c.hostOn) Close(*inst_.at(c.hostOn), host);
    shared_.alive.insert("a");
    EXPECT_EQ(A().hub.ProxyCount(), 0u);
    EXPECT_TRUE(shared_.presence.empty());
    Clear();
  }
}

TEST_F(HubInstances, WholeSessionAcrossInstances) {
  Hello(A(), 1, Role::Host, kHostId, kHostId);
  Prove(A(), 1, B(), 7);
  EXPECT_EQ(GetString(A().SentTo(1).back(), "from"), kViewerId);  // added by the server, not the viewer
  Receive(A(), 1, Json{{"type", "accept"}});
  ASSERT_EQ(B().TypesTo(7).back(), "accept");
  EXPECT_TRUE(B().SentTo(7).back().contains("iceServers"));
  EXPECT_EQ(A().TypesTo(1).back(), "ice");

  // The forwarding table, both ways, in order.
  Receive(B(), 7, Json{{"type", "offer"}, {"sdp", "v=0 offer"}});
  Receive(B(), 7, Json{{"type", "candidate"}, {"candidate", "c1"}, {"mid", "0"}});
  Receive(A(), 1, Json{{"type", "answer"}, {"sdp", "v=0 answer"}});
  Receive(A(), 1, Json{{"type", "f-candidate"}, {"candidate", "c2"}, {"mid", "0"}});
  auto toHost = A().SentTo(1);
  ASSERT_GE(toHost.size(), 2u);
  EXPECT_EQ(GetString(toHost[toHost.size() - 2], "sdp"), "v=0 offer");
  EXPECT_EQ(GetString(toHost.back(), "candidate"), "c1");
  auto toViewer = B().SentTo(7);
  EXPECT_EQ(GetString(toViewer[toViewer.size() - 2], "sdp"), "v=0 answer");
  EXPECT_EQ(GetString(toViewer.back(), "type"), "f-candidate");
  // The host's instance counts what it relayed; both count what crossed.
  EXPECT_EQ(A().hub.Counters().relayed, 6u);  // challenge, proof, offer, candidate, answer, f-candidate
  EXPECT_GT(B().hub.Counters().crossInstanceSent, 0u);
  EXPECT_GT(A().hub.Counters().crossInstanceReceived, 0u);

  // The viewer leaves: the host hears peer-left and stays for the next one.
  Close(B(), 7);
  EXPECT_EQ(A().TypesTo(1).back(), "peer-left");
  EXPECT_FALSE(A().CloseOf(1));
  EXPECT_EQ(A().hub.ProxyCount(), 0u);
  EXPECT_EQ(A().hub.HostCount(), 1u);
}

TEST_F(HubInstances, HostLeavingEndsTheRoutedViewer) {
  Hello(A(), 1, Role::Host, kHostId, kHostId);
  Prove(A(), 1, B(), 7);
  Receive(A(), 1, Json{{"type", "accept"}});
  Close(A(), 1);
  EXPECT_EQ(B().TypesTo(7).back(), "peer-left");
  ASSERT_TRUE(B().CloseOf(7));
  EXPECT_EQ(B().CloseOf(7)->code, 1000);
  Close(B(), 7);
  EXPECT_TRUE(shared_.channels["a"].empty());  // nothing more for a after its proxy went
  EXPECT_TRUE(shared_.presence.empty());
}

TEST_F(HubInstances, NewHostSocketOnAnotherInstanceReplacesTheOld) {
  Hello(A(), 1, Role::Host, kHostId, kHostId);
  Prove(A(), 1, B(), 7);  // a viewer paired with the old socket, through b
  Clear();
  Hello(B(), 2, Role::Host, kHostId, kHostId);
  EXPECT_EQ(B().TypesTo(2), std::vector<std::string>{"registered"});
  auto closed = A().CloseOf(1);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 1000);
  EXPECT_EQ(closed->text, "replaced");
  EXPECT_EQ(A().hub.Counters().replaced, 1u);
  // The old socket's pairing ends; the presence entry stays with the new socket.
  EXPECT_EQ(B().TypesTo(7).back(), "peer-left");
  Close(A(), 1);
  EXPECT_EQ(shared_.presence[kHostId], "b");
  // A viewer on a now finds the host on b.
  Clear();
  Hello(A(), 8, Role::Viewer, kHostId, kViewerId);
  EXPECT_EQ(B().TypesTo(2), std::vector<std::string>{"auth-request"});
}

TEST_F(HubInstances, HostBackOnItsFirstInstanceBeforeTheOtherInstanceSaidReplacedStays) {
  auto helloNoPump = [&](Instance& i, ConnId c) {
    i.hub.Open(c, Role::Host, kHostId, Now(), "10.0.0.0/24");
    i.hub.Receive(c, Incoming::Text,
                  DumpCompact(Json{{"type", "hello"}, {"dev", kHostId}, {"secret", SecretOf(kHostId)}}), Now(),
                  i.actions);
  };
  helloNoPump(A(), 1);
  helloNoPump(B(), 2);  // takes the host; its word to a is still on the way
  helloNoPump(A(), 3);  // the host is back on a, which takes it from b
  Pump();
  EXPECT_FALSE(A().CloseOf(3)) << "the newest socket was closed";
  ASSERT_TRUE(B().CloseOf(2));
  EXPECT_EQ(B().CloseOf(2)->text, "replaced");
  EXPECT_EQ(shared_.presence[kHostId], "a");
}

TEST_F(HubInstances, WrongPasswordBlockHoldsOnEveryInstance) {
  Hello(A(), 1, Role::Host, kHostId, kHostId);
  ConnId next = 10;
  // Two wrong passwords (the limit), one through each instance.
  for (Instance* vi : {&B(), &A()}) {
    ConnId v = next++;
    Prove(A(), 1, *vi, v);
    Receive(A(), 1, Json{{"type", "auth-fail"}});
    EXPECT_EQ(GetString(vi->SentTo(v).back(), "message"), kErrWrongPassword);
    Close(*vi, v);
  }
  // Now refused on both, before the host hears of it.
  for (Instance* vi : {&A(), &B()}) {
    ConnId v = next++;
    Clear();
    Hello(*vi, v, Role::Viewer, kHostId, kViewerId);
    EXPECT_NE(GetString(vi->SentTo(v).back(), "message").find("too many wrong passwords"), std::string::npos);
    EXPECT_TRUE(vi->CloseOf(v));
    EXPECT_TRUE(A().TypesTo(1).empty());
    Close(*vi, v);
  }
}

TEST_F(HubInstances, InstanceThatStopsAnsweringEndsItsRoutedConnections) {
  // Host on a, viewer through b, in a session; then each side's instance dies.
  for (const char* dead : {"a", "b"}) {
    SCOPED_TRACE(dead);
    Hello(A(), 1, Role::Host, kHostId, kHostId);
    Prove(A(), 1, B(), 7);
    Receive(A(), 1, Json{{"type", "accept"}});
    Clear();
    shared_.alive.erase(dead);
    mono_ += Limits().heartbeatMs;
    Instance& survivor = std::string(dead) == "a" ? B() : A();
    Tick(survivor);
    if (std::string(dead) == "a") {
      EXPECT_EQ(B().TypesTo(7), std::vector<std::string>{"peer-left"});
      EXPECT_TRUE(B().CloseOf(7));
      Close(B(), 7);
    } else {
      EXPECT_EQ(A().TypesTo(1), std::vector<std::string>{"peer-left"});
      EXPECT_EQ(A().hub.ProxyCount(), 0u);
      EXPECT_FALSE(A().CloseOf(1));
    }
    EXPECT_EQ(survivor.hub.Counters().instanceLost, 1u);
    // Reset both for the next case.
    shared_.alive.insert(dead);
    shared_.channels.clear();
    if (std::string(dead) == "a") A().hub.Closed(1, Now(), A().actions);
    if (std::string(dead) == "b") B().hub.Closed(7, Now(), B().actions);
    Close(A(), 1);
    shared_.channels.clear();
    shared_.presence.clear();
    Clear();
  }
}

}  // namespace
