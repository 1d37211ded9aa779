#include "peer/rtc_dispatcher.h"

#include <thread>

namespace morvanta::rtc {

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
    queue_->stopping = true;
    dropped.swap(queue_->tasks);
  }
  queue_->wake.notify_one();
}

void Dispatcher::Run(std::shared_ptr<Queue> queue) {
  std::unique_lock lock(queue->mutex);
  for (;;) {
    queue->wake.wait(lock, [&] { return queue->stopping || !queue->tasks.empty(); });
    if (queue->stopping) return;
    auto task = std::move(queue->tasks.front());
    queue->tasks.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // captured references go before the lock is taken again
    lock.lock();
  }
}

}  // namespace morvanta::rtc
