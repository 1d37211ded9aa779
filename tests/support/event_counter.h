#pragma once
// Counts calls of a handler that other threads make, and waits for them.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace morvanta::testing {

class EventCounter {
 public:
  std::function<void()> Handler() {
    return [this] {
      std::lock_guard<std::mutex> lock(mutex_);
      ++count_;
      cv_.notify_all();
    };
  }
  bool WaitFor(int n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return count_ >= n; });
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace morvanta::testing
