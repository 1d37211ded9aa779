#include "peer/rtc_dispatcher.h"

#include <openssl/crypto.h>

#include <thread>

namespace morvanta::rtc {

namespace {

// Dispatcher threads told to stop that have not ended yet.
struct Ending {
  std::mutex mutex;
  std::condition_variable none;
  int count = 0;
};
Ending& EndingThreads() {
  static auto* e = new Ending;  // outlives static destruction at exit
  return *e;
}

}  // namespace

Dispatcher::Dispatcher() : queue_(std::make_shared<Queue>()) {
  std::thread(&Dispatcher::Run, queue_).detach();
}

Dispatcher::~Dispatcher() { Stop(); }

void Dispatcher::Post(std::function<void()> task) {
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->stopping) return;
    queue_->tasks.push_back(std::move(task));
  }
  queue_->wake.notify_one();
}

void Dispatcher::Stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(queue_->mutex);
    if (!queue_->stopping) {
      // Counted before the thread can see the flag, so it never goes negative.
      auto& ending = EndingThreads();
      std::lock_guard count(ending.mutex);
      ++ending.count;
    }
    queue_->stopping = true;
    dropped.swap(queue_->tasks);
  }
  queue_->wake.notify_one();
}

bool WaitForStoppedDispatchers(std::chrono::steady_clock::time_point deadline) {
  auto& ending = EndingThreads();
  std::unique_lock lock(ending.mutex);
  return ending.none.wait_until(lock, deadline, [&] { return ending.count == 0; });
}

void Dispatcher::Run(std::shared_ptr<Queue> queue) {
  {
    std::unique_lock lock(queue->mutex);
    for (;;) {
      queue->wake.wait(lock, [&] { return queue->stopping || !queue->tasks.empty(); });
      if (queue->stopping) break;
      auto task = std::move(queue->tasks.front());
      queue->tasks.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // captured references go before the lock is taken again
      lock.lock();
    }
  }
  // Callbacks here call into libwebrtc (parsing a remote candidate draws
  // random bytes), which gives this thread OpenSSL state of its own. OpenSSL
  // frees it when the thread exits, except once its exit-time clean-up has
  // run: a detached thread still ending then leaves it behind, which the
  // leak checker reports. Free it now, while the process certainly lives.
  OPENSSL_thread_stop();
  auto& ending = EndingThreads();
  {
    std::lock_guard lock(ending.mutex);
    --ending.count;
  }
  ending.none.notify_all();
}

}  // namespace morvanta::rtc
