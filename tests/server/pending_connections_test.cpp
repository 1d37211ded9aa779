/*
 * Drives PendingConnections through PendingSet, which owns every FakeConnection by name while the
 * set receives shared pointers, so a test can release one with Forget. Dropped entries come back
 * as weak pointers and are turned into names, or "(gone)" once released. The tests check the
 * per-network and overall caps, deadline drops, removal by id and DropOldest.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/pending_connections.h"

using namespace morvanta::server;

namespace {

struct FakeConnection : PendingConnection {
  explicit FakeConnection(std::string n) : name(std::move(n)) {}
  void Drop() override {}
  std::string name;
};

// Connections by name; the set holds them weakly, as the server's does.
class PendingSet {
 public:
  PendingConnections::Id Add(const std::string& name, const std::string& network, int64_t atMs,
                             size_t maxAll = 100, size_t maxPerNetwork = 100) {
    auto c = std::make_shared<FakeConnection>(name);
    owned_[name] = c;
    PendingConnections::Dropped dropped;
    // lastDropped is overwritten on each Add, so it names only what this Add displaced; tests that
    // omit the caps get 100 for both, which they never reach.
    auto id = set.Add(c, network, atMs, maxAll, maxPerNetwork, dropped);
    lastDropped = Names(dropped);
    return id;
  }
  static std::vector<std::string> Names(const PendingConnections::Dropped& dropped) {
    std::vector<std::string> names;
    for (const auto& weak : dropped) {
      auto c = weak.lock();
      // The cast holds because only FakeConnection objects are ever added; a released connection
      // no longer locks.
      names.push_back(c ? static_cast<FakeConnection&>(*c).name : "(gone)");
    }
    return names;
  }
  void Forget(const std::string& name) { owned_.erase(name); }

  PendingConnections set;
  std::vector<std::string> lastDropped;

 private:
  std::map<std::string, std::shared_ptr<FakeConnection>> owned_;
};

using Names = std::vector<std::string>;

TEST(PendingConnections, AtACapTheOldestOfTheNetworkThenOfAllGivesWay) {
  PendingSet p;
  p.Add("a1", "net-a", 0, 4, 2);
  p.Add("b1", "net-b", 1, 4, 2);
  p.Add("a2", "net-a", 2, 4, 2);
  EXPECT_EQ(p.lastDropped, Names{});
  // net-a would hold 3 against its cap of 2, so its oldest, a1, goes and the total stays at 3.
  p.Add("a3", "net-a", 3, 4, 2);
  EXPECT_EQ(p.lastDropped, Names{"a1"}) << "the network's own oldest, not b1";
  p.Add("c1", "net-c", 4, 4, 2);
  EXPECT_EQ(p.lastDropped, Names{}) << "4 of 4 only after this one";
  // Five against the overall cap of 4, with net-c at only 2, so the oldest overall, b1 at 1 ms,
  // goes.
  p.Add("c2", "net-c", 5, 4, 2);
  EXPECT_EQ(p.lastDropped, Names{"b1"}) << "at the overall cap the oldest of all";
  EXPECT_EQ(p.set.Size(), 4u);
}

TEST(PendingConnections, OnePerNetwork) {
  // The network's only entry gives way, and with it the network's list.
  PendingSet p;
  p.Add("a1", "net-a", 0, 10, 1);
  p.Add("a2", "net-a", 1, 10, 1);
  EXPECT_EQ(p.lastDropped, Names{"a1"});
  p.Add("a3", "net-a", 2, 10, 1);
  EXPECT_EQ(p.lastDropped, Names{"a2"});
  // A different network has its own cap of 1, so nothing goes.
  p.Add("b1", "net-b", 3, 10, 1);
  EXPECT_EQ(p.lastDropped, Names{});
  EXPECT_EQ(p.set.Size(), 2u);
  EXPECT_EQ(p.set.NetworkCount(), 2u);
}

TEST(PendingConnections, DeadlinesOldestAndRemoval) {
  PendingSet p;
  auto a = p.Add("a", "n1", 100);
  p.Add("b", "n2", 200);
  p.Add("c", "n1", 300);
  PendingConnections::Dropped dropped;
  p.set.DropOlderThan(99, dropped);
  EXPECT_EQ(PendingSet::Names(dropped), Names{});
  // dropped accumulates across calls: the call at 99 added nothing, and this one takes a at 100
  // and b at 200.
  p.set.DropOlderThan(200, dropped);
  EXPECT_EQ(PendingSet::Names(dropped), (Names{"a", "b"})) << "accepted at or before the deadline";
  dropped.clear();

  p.set.Remove(a);  // already dropped: ignored
  p.set.Remove(12345);
  EXPECT_EQ(p.set.Size(), 1u);

  auto d = p.Add("d", "n3", 400);
  // With d removed, c is the only entry left.
  p.set.Remove(d);
  EXPECT_TRUE(p.set.DropOldest(dropped));
  EXPECT_EQ(PendingSet::Names(dropped), Names{"c"});
  EXPECT_FALSE(p.set.DropOldest(dropped));
  EXPECT_EQ(p.set.Size(), 0u);
  EXPECT_EQ(p.set.NetworkCount(), 0u) << "no list is kept for a network without connections";
}

TEST(PendingConnections, AConnectionAlreadyGoneIsHandedBackEmpty) {
  PendingSet p;
  p.Add("a", "n1", 0);
  // Releases the test's reference; the set still counts the entry, and DropOldest hands back a
  // pointer that no longer locks.
  p.Forget("a");
  PendingConnections::Dropped dropped;
  EXPECT_TRUE(p.set.DropOldest(dropped));
  EXPECT_EQ(PendingSet::Names(dropped), Names{"(gone)"});
}

}  // namespace
