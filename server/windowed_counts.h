#pragma once
// Weighted events per key over a sliding window of fixed length. Every
// operation is O(1) amortised in the number of keys: events expire through
// one queue ordered by time (all events live equally long), and a key whose
// last event expired is forgotten. Not thread-safe.
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

namespace morvanta::server {

class WindowedCounts {
 public:
  explicit WindowedCounts(int64_t windowMs) : windowMs_(windowMs) {}

  void Add(const std::string& key, int weight, int64_t nowMs);
  // Sum of the weights of `key`'s events within the window.
  int Sum(const std::string& key, int64_t nowMs);
  // How long until `key`'s sum falls below `limit` (0 when it is already below).
  int64_t MsUntilBelow(const std::string& key, int limit, int64_t nowMs);
  size_t Keys() const { return keys_.size(); }

 private:
  struct Event {
    int64_t atMs;
    int weight;
  };
  struct Entry {
    std::deque<Event> events;
    int sum = 0;
  };
  void Expire(int64_t nowMs);

  int64_t windowMs_;
  std::unordered_map<std::string, Entry> keys_;
  std::deque<std::pair<int64_t, std::string>> expiry_;  // (expiry time, key), in time order
};

}  // namespace morvanta::server
