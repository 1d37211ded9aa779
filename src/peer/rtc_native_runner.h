#pragma once
// The serial runner of one connection: its callbacks and those of its
// channels run on the runner's thread, one at a time, in the order posted.
// Internal to the rtc_native*.cpp files.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace morvanta::rtc::native {

class Runner {
 public:
  Runner();
  // Stop().
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Queues `task`; dropped after Stop().
  void Post(std::function<void()> task);
  // Drops the queued tasks; the thread ends after its current task. Never
  // waits (the owner may go away inside a callback): the thread is handed to
  // the list of stopped runners, joined by JoinStoppedRunners.
  void Stop();

 private:
  struct Queue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
    bool finished = false;  // the thread left its loop
  };
  static void Run(const std::shared_ptr<Queue>& queue);

  std::shared_ptr<Queue> queue_;
  std::mutex threadMutex_;
  std::thread thread_;
};

// Joins the threads of stopped runners whose last task has ended, waiting for
// the others until `deadline`; false when some are still running then. Joins
// only finished threads when the deadline has passed already.
bool JoinStoppedRunners(std::chrono::steady_clock::time_point deadline);

// A callback slot. Calls hold a per-slot recursive mutex, so a setter on
// another thread waits for a running call to finish and the old function is
// never called once the setter returns; a callback may replace its own slot.
template <class F>
class Slot {
 public:
  void Set(F fn) {
    auto next = fn ? std::make_shared<const F>(std::move(fn)) : nullptr;
    std::shared_ptr<const F> old;  // destroyed after the lock
    std::lock_guard lock(mutex_);
    old = std::move(fn_);
    fn_ = std::move(next);
  }
  template <class... Args>
  void Call(Args&&... args) {
    std::lock_guard lock(mutex_);
    auto fn = fn_;  // alive even if the call replaces it
    if (fn) (*fn)(std::forward<Args>(args)...);
  }

 private:
  std::recursive_mutex mutex_;
  std::shared_ptr<const F> fn_;
};

}  // namespace morvanta::rtc::native
