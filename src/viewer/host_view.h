#pragma once
// The viewer's view of the host, fed by the control channel's "mons:" and
// "err:" messages, and the outstanding key-frame request.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/json.h"

namespace morvanta {

class HostView {
 public:
  struct Monitors {
    Json list = Json::array();
    int32_t current = 0;
  };

  Monitors HostMonitors() const;
  void SetHostMonitors(Json list, int32_t current);
  std::string HostProblem() const;
  void SetHostProblem(std::string text);
  void Reset();

 private:
  mutable std::mutex monitorMutex_;
  Monitors monitors_;
  mutable std::mutex problemMutex_;
  std::string problem_;
};

}  // namespace morvanta
