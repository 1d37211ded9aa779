#pragma once
// The host's published monitor list: what the capture of the current run
// found, the viewer's choice in it and that monitor's rect. It outlives the
// stream runs and is shared with the control-channel handler and the input.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/screen_capture.h"

namespace morvanta {

// The list with its selected index and rect, all under one lock (the monitor
// lock), held only for copies.
class MonitorRegistry {
 public:
  struct Snapshot {
    std::vector<MonitorInfo> list;
    int32_t current = 0;
    PixelRect rect;
  };

  // Clamps `requested` to the enumeration (negative gives 0, beyond the end
  // the last one), writes the choice back to `requested`, and publishes the
  // new list with it. Returns the selected index (0 for an empty list).
  int32_t Select(std::vector<MonitorInfo> monitors, std::atomic<int32_t>& requested);

  Snapshot Get() const;
  int32_t Count() const;
  PixelRect SelectedRect() const;
  int32_t SelectedIndex() const { return selectedIndex_.load(); }

 private:
  mutable std::mutex mutex_;
  Snapshot published_;
  std::atomic<int32_t> selectedIndex_{0};
};

// A capture's monitor choice: the viewer's requested index clamped into the
// list the capture found, which the registry publishes.
class RequestedMonitor final : public MonitorChoice {
 public:
  // Both outlive this object.
  RequestedMonitor(MonitorRegistry& registry, std::atomic<int32_t>& requested)
      : registry_(registry), requested_(requested) {}
  int32_t Publish(std::vector<MonitorInfo> monitors) override {
    return registry_.Select(std::move(monitors), requested_);
  }

 private:
  MonitorRegistry& registry_;
  std::atomic<int32_t>& requested_;
};

}  // namespace morvanta
