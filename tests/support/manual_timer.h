#pragma once
// A verification timer that a test fires by hand: no wall-clock waits.
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "peer/verifier.h"

namespace morvanta::testing {

class ManualTimer final : public VerifyTimer {
 public:
  void Start(std::chrono::milliseconds limit, std::function<bool()> settled, std::function<void()> expired) override {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_back({limit, std::move(settled), std::move(expired)});
  }

  // The time-outs started so far and not yet fired.
  size_t Pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.size();
  }
  std::chrono::milliseconds LastLimit() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.empty() ? std::chrono::milliseconds(-1) : pending_.back().limit;
  }

  // Lets every pending time-out run out: each one that has not settled expires.
  void ExpireAll() {
    std::vector<Entry> due;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      due.swap(pending_);
    }
    for (auto& e : due) {
      if (!e.settled()) e.expired();
    }
  }

 private:
  struct Entry {
    std::chrono::milliseconds limit;
    std::function<bool()> settled;
    std::function<void()> expired;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> pending_;
};

}  // namespace morvanta::testing
