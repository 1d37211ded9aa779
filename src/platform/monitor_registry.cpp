/*
 * Rectangle helpers and a mutex-guarded registry that publishes the monitor list, the selected
 * index and its rect as one snapshot; Select writes it and the getters copy it under the same
 * lock.
 */
#include <algorithm>

#include "platform/screen_capture.h"

namespace morvanta {

PixelRect Intersect(const PixelRect& a, const PixelRect& b) {
  PixelRect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
              std::min(a.bottom, b.bottom)};
  // Non-overlapping inputs give the default rect rather than an inverted one.
  if (r.Empty()) return {};
  return r;
}

bool Contains(const PixelRect& outer, const PixelRect& inner) {
  return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
         inner.bottom <= outer.bottom;
}

int32_t MonitorRegistry::Select(std::vector<MonitorInfo> monitors, std::atomic<int32_t>& requested) {
  const int32_t n = static_cast<int32_t>(monitors.size());
  // An out-of-range request is clamped, e.g. 5 with 3 monitors gives 2; with none, 0.
  const int32_t index = n == 0 ? 0 : std::clamp(requested.load(), 0, n - 1);
  // Written back so the caller's request matches what was published.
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
