#pragma once
// A serial queue with its own thread: the callbacks of one connection and its
// channels run here, one at a time and in the order they were posted, away
// from libwebrtc's threads and from the callers of our methods.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace morvanta::rtc {

class Dispatcher {
 public:
  Dispatcher();
  // Stop().
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Queues `task`; dropped after Stop().
  void Post(std::function<void()> task);
  // Drops the queued tasks and lets the thread end after its current task.
  // Never waits: the owner may be going away inside one of the callbacks, or
  // on a thread that a running callback waits for. Tasks hold their target
  // only through a weak reference taken while they run, so nothing they touch
  // is destroyed under them.
  void Stop();

 private:
  struct Queue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
  };
  static void Run(std::shared_ptr<Queue> queue);

  std::shared_ptr<Queue> queue_;  // shared with the thread, which may outlive us
};

// Waits until the threads of every stopped dispatcher have ended, or until
// `deadline`; false when some are still running. Clean-up calls it so that no
// such thread is still ending when the process exits.
bool WaitForStoppedDispatchers(std::chrono::steady_clock::time_point deadline);

// A callback slot. Calls hold a per-slot recursive mutex, so a setter on
// another thread waits for a running call to finish and the old function is
// never called once the setter returns; a callback may replace its own slot.
template <class F>
class HandlerSlot {
 public:
  void Set(F fn) {
    auto next = fn ? std::make_shared<const F>(std::move(fn)) : nullptr;
    std::shared_ptr<const F> old;
    std::lock_guard lock(mutex_);
    old = std::move(fn_);
    fn_ = std::move(next);
  }
  template <class... Args>
  void Call(Args&&... args) {
    std::lock_guard lock(mutex_);
    auto fn = fn_;  // keeps the function alive if the call replaces it
    if (fn) (*fn)(std::forward<Args>(args)...);
  }

 private:
  std::recursive_mutex mutex_;
  std::shared_ptr<const F> fn_;
};

}  // namespace morvanta::rtc
