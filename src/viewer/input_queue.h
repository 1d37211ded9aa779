#pragma once
// The input queue: encoded input events from the window, sent on the input
// channel by the input thread so that a slow network never stalls the UI.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "viewer/decode_queue.h"

namespace morvanta {

inline constexpr size_t kInputQueueMaxEvents = 512;

class InputQueue {
 public:
  // Appends one encoded event and wakes the input thread. A move that follows
  // a queued move replaces it (only the latest position matters); otherwise a
  // full queue drops the event (false).
  bool Push(std::string event);
  // Same waiting rule as DecodeQueue::Pop.
  std::optional<std::string> Pop(const std::atomic<bool>& ending, std::chrono::milliseconds slice = kQueueWaitSlice);
  void Wake();
  size_t Size() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> events_;
};

}  // namespace morvanta
