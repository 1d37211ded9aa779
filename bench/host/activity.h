#pragma once
// Scripted desktop activity on an X display for the host bench.
#include <memory>
#include <string>

namespace morvanta::bench {

class Activity {
 public:
  virtual ~Activity() = default;
};

// "typing", "scrolling", "dragging", "video", "noise" or "idle"; null for an unknown
// name or when the activity could not start.
std::unique_ptr<Activity> StartActivity(const std::string& name, const std::string& display);

}  // namespace morvanta::bench
