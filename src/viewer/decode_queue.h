#pragma once
// The decode queue: complete frames and stills from the video channel's
// handler, taken one at a time by the decode thread. The handler is never
// blocked by a slow decode: the lock is held only to move an item in or out.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "peer/chunking.h"

namespace morvanta {

// A queue beyond either limit (decoding cannot keep up) is emptied at once, so
// that decoding restarts from the next key frame instead of drifting behind.
inline constexpr size_t kDecodeQueueMaxItems = 120;
inline constexpr uint64_t kDecodeQueueMaxBytes = 58720256;  // 56 MiB
// Consumers wait in slices of this length so that the session end is seen.
inline constexpr std::chrono::milliseconds kQueueWaitSlice{100};

class DecodeQueue {
 public:
  // Appends `item` and wakes the decode thread. When more than 120 items or
  // more than 56 MiB were queued, every queued item is discarded first and
  // `onOverflow` runs under the queue's lock (it must be short: the viewer
  // clears its still flag there). Returns true after such an overflow; the
  // caller then asks for a key frame, outside the lock.
  template <typename OnOverflow>
  bool Push(VideoUnit&& item, OnOverflow&& onOverflow) {
    bool overflow = false;
    {
      std::lock_guard lock(mutex_);
      if (items_.size() > kDecodeQueueMaxItems || bytes_ > kDecodeQueueMaxBytes) {
        items_.clear();
        bytes_ = 0;
        overflow = true;
        onOverflow();
      }
      bytes_ += item.payload.size();
      items_.push_back(std::move(item));
    }
    wake_.notify_one();
    return overflow;
  }

  // The front item; waits while the queue is empty, re-checking `ending` at
  // least every `slice`. Nothing (and queued items are abandoned) once
  // `ending` is set.
  std::optional<VideoUnit> Pop(const std::atomic<bool>& ending, std::chrono::milliseconds slice = kQueueWaitSlice);

  // Wakes a waiting Pop (the shutdown sets the ending flag first).
  void Wake();

  size_t Size() const;
  uint64_t Bytes() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<VideoUnit> items_;
  uint64_t bytes_ = 0;
};

}  // namespace morvanta
