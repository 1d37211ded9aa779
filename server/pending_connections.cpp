/*
 * Keeps connections that are not yet established in arrival order, indexed by id and by network.
 * The oldest can then be evicted overall, per network or by age. all_ is the ordered list and
 * byId_ maps an id to its place in it. byNetwork_ keeps the id lists per network whose iterators
 * each entry stores, and Take unlinks an entry from all three.
 */
#include "server/pending_connections.h"

#include <iterator>
#include <utility>

namespace morvanta::server {

PendingConnections::Id PendingConnections::Add(std::weak_ptr<PendingConnection> connection,
                                               const std::string& network, int64_t nowMs, size_t maxAll,
                                               size_t maxPerNetwork, Dropped& dropped) {
  // Looked up afresh each time: taking a network's last entry erases its list.
  for (auto net = byNetwork_.find(network); net != byNetwork_.end() && net->second.size() >= maxPerNetwork;
       net = byNetwork_.find(network)) {
    // This drops that network's oldest entries until one more fits; with maxPerNetwork 4 and 4
    // queued, one is dropped.
    dropped.push_back(Take(net->second.front()));
  }
  while (!all_.empty() && all_.size() >= maxAll) dropped.push_back(Take(all_.front().id));
  // Ids start at 1 and only grow, so a removed id is never handed out again.
  Id id = ++lastId_;
  all_.push_back(Entry{id, std::move(connection), network, nowMs, {}});
  auto it = std::prev(all_.end());
  auto& list = byNetwork_[network];
  list.push_back(id);
  it->netIt = std::prev(list.end());
  byId_[id] = it;
  return id;
}

bool PendingConnections::DropOldest(Dropped& dropped) {
  if (all_.empty()) return false;
  dropped.push_back(Take(all_.front().id));
  return true;
}

// Entries exactly at the cut-off go too. The loop stops at the first newer entry and relies on
// all_ being in insertion order.
void PendingConnections::DropOlderThan(int64_t sinceMs, Dropped& dropped) {
  while (!all_.empty() && all_.front().sinceMs <= sinceMs) dropped.push_back(Take(all_.front().id));
}

void PendingConnections::Remove(Id id) {
  // Unknown or already-taken ids are ignored here, because Take assumes the id exists.
  if (byId_.count(id)) Take(id);
}

// The returned weak_ptr lets the caller close the evicted connection if it still exists.
std::weak_ptr<PendingConnection> PendingConnections::Take(Id id) {
  auto it = byId_.find(id);
  auto entry = it->second;
  byId_.erase(it);
  auto net = byNetwork_.find(entry->network);
  net->second.erase(entry->netIt);
  if (net->second.empty()) byNetwork_.erase(net);
  std::weak_ptr<PendingConnection> c = std::move(entry->connection);
  all_.erase(entry);
  return c;
}

}  // namespace morvanta::server
