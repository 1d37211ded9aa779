#include "server/rate_limiter.h"

#include <algorithm>
#include <cmath>

namespace morvanta::server {

RateLimiter::RateLimiter(int64_t capacity, int64_t periodMs)
    : capacity_(static_cast<double>(std::max<int64_t>(capacity, 1))),
      perMs_(capacity_ / static_cast<double>(std::max<int64_t>(periodMs, 1))) {}

int64_t RateLimiter::FullAtMs(const Bucket& b) const {
  return b.lastMs + static_cast<int64_t>(std::ceil((capacity_ - b.tokens) / perMs_));
}

void RateLimiter::ExpireLocked(int64_t nowMs) {
  while (!fullAt_.empty() && fullAt_.front().first <= nowMs) {
    std::string key = std::move(fullAt_.front().second);
    fullAt_.pop_front();
    auto it = buckets_.find(key);
    if (it == buckets_.end()) continue;
    int64_t full = FullAtMs(it->second);
    if (full <= nowMs) {
      buckets_.erase(it);
    } else {
      // Used since it was queued: queue it again for its new time. Each
      // re-queue follows at least one call for the key, hence O(1) amortised.
      fullAt_.emplace_back(std::max(full, fullAt_.empty() ? full : fullAt_.back().first), std::move(key));
    }
  }
}

bool RateLimiter::Allow(std::string_view key, int64_t nowMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  ExpireLocked(nowMs);
  auto [it, inserted] = buckets_.try_emplace(std::string(key), Bucket{capacity_, nowMs});
  Bucket& b = it->second;
  if (!inserted && nowMs > b.lastMs) {
    b.tokens = std::min(capacity_, b.tokens + static_cast<double>(nowMs - b.lastMs) * perMs_);
    b.lastMs = nowMs;
  }
  bool allowed = b.tokens >= 1.0;
  if (allowed) b.tokens -= 1.0;
  if (inserted) {
    int64_t full = FullAtMs(b);
    // Keep the queue ordered: a later time than the last entry's, never earlier
    // (a key queued a little late is only forgotten a little late).
    if (!fullAt_.empty()) full = std::max(full, fullAt_.back().first);
    fullAt_.emplace_back(full, it->first);
  }
  return allowed;
}

size_t RateLimiter::TrackedKeys() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return buckets_.size();
}

}  // namespace morvanta::server
