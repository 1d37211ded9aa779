/*
 * Keeps the published list, the selected index and its rect together under mutex_, and every
 * reader copies them under the lock. selectedIndex_ repeats the index for reads without the lock.
 */
#include "host/monitor_registry.h"

#include <algorithm>
#include <utility>

namespace morvanta {

int32_t MonitorRegistry::Select(std::vector<MonitorInfo> monitors, std::atomic<int32_t>& requested) {
  const int32_t n = static_cast<int32_t>(monitors.size());
  // Example: requested 5 with two monitors becomes 1 and is written back. An empty list selects 0
  // with an empty rect.
  const int32_t index = n == 0 ? 0 : std::clamp(requested.load(), 0, n - 1);
  requested = index;
  std::lock_guard<std::mutex> lock(mutex_);
  published_.rect = n == 0 ? PixelRect{} : monitors[static_cast<size_t>(index)].rect;
  published_.list = std::move(monitors);
  published_.current = index;
  selectedIndex_ = index;
  return index;
}

MonitorRegistry::Snapshot MonitorRegistry::Get() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return published_;
}

int32_t MonitorRegistry::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int32_t>(published_.list.size());
}

PixelRect MonitorRegistry::SelectedRect() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return published_.rect;
}

}  // namespace morvanta
