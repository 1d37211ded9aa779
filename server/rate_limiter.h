#pragma once
// Token buckets keyed by a text (a client key, see address_key.h): `capacity`
// requests at once, refilled evenly over `periodMs`. Thread-safe. Every call
// is O(1) amortised however many keys are held: a bucket that has refilled
// completely carries no information and is forgotten through a queue ordered
// by the time it will be full, never by scanning the table.
#include <cstdint>
#include <deque>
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
  void ExpireLocked(int64_t nowMs);
  int64_t FullAtMs(const Bucket& b) const;

  const double capacity_;
  const double perMs_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Bucket> buckets_;
  // One entry per bucket: (time the bucket is full if untouched, key). The
  // times are pushed in non-decreasing order, so the front is the earliest.
  std::deque<std::pair<int64_t, std::string>> fullAt_;
};

}  // namespace morvanta::server
