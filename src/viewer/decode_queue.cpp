/*
 * Pop takes the front unit and lowers the byte count; Wake, Size and Bytes take the same lock as
 * Push, so the counts always match the items.
 */
#include "viewer/decode_queue.h"

#include <algorithm>

namespace morvanta {

std::optional<VideoUnit> DecodeQueue::Pop(const std::atomic<bool>& ending, std::chrono::milliseconds slice) {
  std::unique_lock lock(mutex_);
  for (;;) {
    // The flag is checked before the items, so once ending is set queued units are abandoned.
    if (ending.load()) return std::nullopt;
    if (!items_.empty()) break;
    wake_.wait_for(lock, slice, [&] { return ending.load() || !items_.empty(); });
  }
  VideoUnit item = std::move(items_.front());
  items_.pop_front();
  // The min keeps the count from wrapping below zero.
  bytes_ -= std::min<uint64_t>(bytes_, item.payload.size());
  return item;
}

void DecodeQueue::Wake() {
  // Taking the lock orders the wake after a waiter's check of the flag.
  { std::lock_guard lock(mutex_); }
  wake_.notify_all();
}

size_t DecodeQueue::Size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

uint64_t DecodeQueue::Bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

}  // namespace morvanta
