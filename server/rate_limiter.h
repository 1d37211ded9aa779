#pragma once
// Token buckets keyed by a text (a client address): `capacity` requests at
// once, refilled evenly over `periodMs`. Thread-safe.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace morvanta::server {

class RateLimiter {
 public:
  RateLimiter(int64_t capacity, int64_t periodMs);

  // Takes one token for `key` at time `nowMs` (monotonic); false when none is left.
  bool Allow(std::string_view key, int64_t nowMs);

  size_t TrackedKeys() const;

 private:
  struct Bucket {
    double tokens;
    int64_t lastMs;
  };
  void PurgeFullLocked(int64_t nowMs);

  const double capacity_;
  const double perMs_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Bucket> buckets_;
  int64_t lastPurgeMs_ = 0;
};

}  // namespace morvanta::server
