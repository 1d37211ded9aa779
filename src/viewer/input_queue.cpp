/*
 * A mutex-guarded deque between the UI thread's Push and the input thread's Pop, with a condition
 * variable that both Push and Wake signal.
 */
#include "viewer/input_queue.h"

#include "input/input_event.h"

namespace morvanta {

bool InputQueue::Push(std::string event) {
  {
    std::lock_guard lock(mutex_);
    // Coalescing a move happens even when the queue is full, so once a move is queued last a newer
    // position always replaces it.
    if (IsEncodedMove(event) && !events_.empty() && IsEncodedMove(events_.back()))
      events_.back() = std::move(event);
    else if (events_.size() >= kInputQueueMaxEvents)
      return false;
    else
      events_.push_back(std::move(event));
  }
  wake_.notify_one();
  return true;
}

std::optional<std::string> InputQueue::Pop(const std::atomic<bool>& ending, std::chrono::milliseconds slice) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (ending.load()) return std::nullopt;
    if (!events_.empty()) break;
    // The wait ends after at most one slice, and the loop then rechecks the ending flag.
    wake_.wait_for(lock, slice, [&] { return ending.load() || !events_.empty(); });
  }
  std::string event = std::move(events_.front());
  events_.pop_front();
  return event;
}

void InputQueue::Wake() {
  { std::lock_guard lock(mutex_); }
  wake_.notify_all();
}

size_t InputQueue::Size() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

}  // namespace morvanta
