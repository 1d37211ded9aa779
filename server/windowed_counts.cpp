#include "server/windowed_counts.h"

#include <algorithm>

namespace morvanta::server {

void WindowedCounts::Expire(int64_t nowMs) {
  // Events of one key expire in the order they were added, which is the
  // queue's order, so the queue's front is always the front of its key.
  while (!expiry_.empty() && expiry_.front().first <= nowMs) {
    auto it = keys_.find(expiry_.front().second);
    if (it != keys_.end() && !it->second.events.empty()) {
      it->second.sum -= it->second.events.front().weight;
      it->second.events.pop_front();
      if (it->second.events.empty()) keys_.erase(it);
    }
    expiry_.pop_front();
  }
}

void WindowedCounts::Add(const std::string& key, int weight, int64_t nowMs) {
  Expire(nowMs);
  // A clock that went backwards must not break the queue's order.
  if (!expiry_.empty()) nowMs = std::max(nowMs, expiry_.back().first - windowMs_);
  Entry& e = keys_[key];
  e.events.push_back(Event{nowMs, weight});
  e.sum += weight;
  expiry_.emplace_back(nowMs + windowMs_, key);
}

int WindowedCounts::Sum(const std::string& key, int64_t nowMs) {
  Expire(nowMs);
  auto it = keys_.find(key);
  return it == keys_.end() ? 0 : it->second.sum;
}

int64_t WindowedCounts::MsUntilBelow(const std::string& key, int limit, int64_t nowMs) {
  Expire(nowMs);
  auto it = keys_.find(key);
  if (it == keys_.end() || it->second.sum < limit) return 0;
  int sum = it->second.sum;
  for (const Event& ev : it->second.events) {
    sum -= ev.weight;
    if (sum < limit) return std::max<int64_t>(0, ev.atMs + windowMs_ - nowMs);
  }
  return 0;
}

}  // namespace morvanta::server
