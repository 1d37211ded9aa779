/*
 * Holds the host's monitor list with the streamed index, and the host's problem text, each behind
 * its own mutex so a reader gets a copy without blocking the other; Reset empties both.
 */
#include "viewer/host_view.h"

#include <utility>

namespace morvanta {

HostView::Monitors HostView::HostMonitors() const {
  std::lock_guard<std::mutex> lock(monitorMutex_);
  return monitors_;
}

void HostView::SetHostMonitors(Json list, int32_t current) {
  std::lock_guard<std::mutex> lock(monitorMutex_);
  monitors_.list = std::move(list);
  monitors_.current = current;
}

std::string HostView::HostProblem() const {
  std::lock_guard<std::mutex> lock(problemMutex_);
  return problem_;
}

void HostView::SetHostProblem(std::string text) {
  std::lock_guard<std::mutex> lock(problemMutex_);
  problem_ = std::move(text);
}

void HostView::Reset() {
  SetHostMonitors(Json::array(), 0);
  SetHostProblem({});
}

}  // namespace morvanta
