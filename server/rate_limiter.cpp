#include "server/rate_limiter.h"

#include <algorithm>

namespace morvanta::server {

RateLimiter::RateLimiter(int64_t capacity, int64_t periodMs)
    : capacity_(static_cast<double>(std::max<int64_t>(capacity, 1))),
      perMs_(capacity_ / static_cast<double>(std::max<int64_t>(periodMs, 1))) {}

bool RateLimiter::Allow(std::string_view key, int64_t nowMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Buckets that have refilled completely carry no information; dropping them
  // keeps the table bounded by the addresses seen within one period.
  if (nowMs - lastPurgeMs_ > 60000 || buckets_.size() > 100000) PurgeFullLocked(nowMs);
  auto [it, inserted] = buckets_.try_emplace(std::string(key), Bucket{capacity_, nowMs});
  Bucket& b = it->second;
  if (!inserted && nowMs > b.lastMs) {
    b.tokens = std::min(capacity_, b.tokens + static_cast<double>(nowMs - b.lastMs) * perMs_);
    b.lastMs = nowMs;
  }
  if (b.tokens < 1.0) return false;
  b.tokens -= 1.0;
  return true;
}

size_t RateLimiter::TrackedKeys() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return buckets_.size();
}

void RateLimiter::PurgeFullLocked(int64_t nowMs) {
  lastPurgeMs_ = nowMs;
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    double refilled = it->second.tokens + static_cast<double>(nowMs - it->second.lastMs) * perMs_;
    if (refilled >= capacity_) {
      it = buckets_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace morvanta::server
