#include "peer/rtc_native_runner.h"

#include <openssl/crypto.h>

#include <utility>
#include <vector>

namespace morvanta::rtc::native {
namespace {

struct StoppedThread {
  std::shared_ptr<void> queue;  // keeps the finished flag readable
  std::function<bool()> finished;
  std::thread thread;
};

struct StoppedList {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<StoppedThread> threads;
};

StoppedList& StoppedThreads() {
  // Never destroyed: a runner may stop while the process exits.
  static auto* list = new StoppedList;
  return *list;
}

// Takes the finished threads out of the list (under its lock) for joining.
std::vector<std::thread> TakeFinished(StoppedList& list) {
  std::vector<std::thread> out;
  for (auto it = list.threads.begin(); it != list.threads.end();) {
    if (it->finished() && it->thread.get_id() != std::this_thread::get_id()) {
      out.push_back(std::move(it->thread));
      it = list.threads.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void JoinAll(std::vector<std::thread>& threads) {
  for (auto& t : threads) t.join();  // finished: returns at once
}

}  // namespace

Runner::Runner() : queue_(std::make_shared<Queue>()) {
  {
    // Threads of connections gone since the last one was made.
    std::vector<std::thread> done;
    {
      std::lock_guard lock(StoppedThreads().mutex);
      done = TakeFinished(StoppedThreads());
    }
    JoinAll(done);
  }
  thread_ = std::thread([queue = queue_] { Run(queue); });
}

Runner::~Runner() { Stop(); }

void Runner::Post(std::function<void()> task) {
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->stopping) return;
    queue_->tasks.push_back(std::move(task));
  }
  queue_->wake.notify_one();
}

void Runner::Stop() {
  std::deque<std::function<void()>> dropped;  // destroyed outside the lock
  {
    std::lock_guard lock(queue_->mutex);
    queue_->stopping = true;
    dropped.swap(queue_->tasks);
  }
  queue_->wake.notify_one();
  std::thread thread;
  {
    std::lock_guard lock(threadMutex_);
    thread = std::move(thread_);
  }
  if (!thread.joinable()) return;
  auto& list = StoppedThreads();
  std::lock_guard lock(list.mutex);
  auto queue = queue_;
  list.threads.push_back({queue, [queue] {
                            std::lock_guard l(queue->mutex);
                            return queue->finished;
                          },
                          std::move(thread)});
}

void Runner::Run(const std::shared_ptr<Queue>& queue) {
  {
    std::unique_lock lock(queue->mutex);
    for (;;) {
      queue->wake.wait(lock, [&] { return queue->stopping || !queue->tasks.empty(); });
      if (queue->stopping) break;
      auto task = std::move(queue->tasks.front());
      queue->tasks.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // what it captured goes before the lock is taken again
      lock.lock();
    }
  }
  // Callbacks may have used OpenSSL on this thread; free its per-thread state
  // while the process certainly lives.
  OPENSSL_thread_stop();
  {
    std::lock_guard lock(queue->mutex);
    queue->finished = true;
  }
  auto& list = StoppedThreads();
  std::lock_guard lock(list.mutex);
  list.changed.notify_all();
}

bool JoinStoppedRunners(std::chrono::steady_clock::time_point deadline) {
  auto& list = StoppedThreads();
  std::vector<std::thread> done;
  bool all;
  {
    std::unique_lock lock(list.mutex);
    for (;;) {
      auto finished = TakeFinished(list);
      for (auto& t : finished) done.push_back(std::move(t));
      all = list.threads.empty();
      if (all || list.changed.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    if (!all) {
      auto finished = TakeFinished(list);
      for (auto& t : finished) done.push_back(std::move(t));
      all = list.threads.empty();
    }
  }
  JoinAll(done);
  return all;
}

}  // namespace morvanta::rtc::native
