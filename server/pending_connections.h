#pragma once
// Connections that have not reached the WebSocket upgrade, oldest first, as a
// whole and per network. Capped both ways: at a cap the oldest gives way, so a
// flood of idle sockets pushes out its own oldest and not the server. The set
// only chooses; the caller ends the connections it hands back (outside its
// lock). Not thread-safe (the server holds its mutex).
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace morvanta::server {

// A connection the set can end, from any thread.
class PendingConnection {
 public:
  virtual ~PendingConnection() = default;
  virtual void Drop() = 0;
};

class PendingConnections {
 public:
  using Id = uint64_t;  // never 0
  using Dropped = std::vector<std::weak_ptr<PendingConnection>>;

  // Adds a connection from `network` accepted at `nowMs`; first the oldest of
  // its network, then the oldest of all, give way until each is below its cap.
  Id Add(std::weak_ptr<PendingConnection> connection, const std::string& network, int64_t nowMs,
         size_t maxAll, size_t maxPerNetwork, Dropped& dropped);
  // The oldest one, to make room for another socket; false when none.
  bool DropOldest(Dropped& dropped);
  // Those accepted at or before `sinceMs`.
  void DropOlderThan(int64_t sinceMs, Dropped& dropped);
  // The connection no longer waits (upgraded, answered or gone); unknown ids are ignored.
  void Remove(Id id);
  size_t Size() const { return all_.size(); }
  size_t NetworkCount() const { return byNetwork_.size(); }

 private:
  struct Entry {
    Id id;
    std::weak_ptr<PendingConnection> connection;
    std::string network;
    int64_t sinceMs;
    std::list<Id>::iterator netIt;
  };
  std::weak_ptr<PendingConnection> Take(Id id);

  Id lastId_ = 0;
  std::list<Entry> all_;
  std::unordered_map<Id, std::list<Entry>::iterator> byId_;
  std::unordered_map<std::string, std::list<Id>> byNetwork_;
};

}  // namespace morvanta::server
