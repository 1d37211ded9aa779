#pragma once
// State fed by the control channel's messages: the host stream's requests and
// the viewer's picture of the host (monitor list, problem text).
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.h"

namespace morvanta {

inline constexpr size_t kMaxControlMessage = 65536;
inline constexpr size_t kMaxHostProblem = 300;

// What the viewer asked of the host's stream loop; the stream thread reads and
// clears these.
struct StreamRequests {
  std::atomic<bool> keyFrame{false};
  std::atomic<bool> restart{false};
  std::atomic<bool> stillSupport{false};
  // 0 normal; 1 software encoder; 2 also CPU conversion; 3 also plain capture.
  // Raised by "decfail", never lowered while the process runs.
  std::atomic<int32_t> fallbackLevel{0};
  std::atomic<int32_t> requestedMonitor{0};
};

// The viewer's view of the host, from "mons:" and "err:".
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

  // True while a "key" request is outstanding; the decoder clears it when it
  // next produces a picture.
  std::atomic<bool> keyRequested{false};

 private:
  mutable std::mutex monitorMutex_;
  Monitors monitors_;
  mutable std::mutex problemMutex_;
  std::string problem_;
};

// The number at the start of `text` the way atol reads it: leading white
// space, an optional sign, then digits up to the first other character; no
// digits give 0. Saturates instead of overflowing.
int64_t ParseLeadingInteger(std::string_view text);

}  // namespace morvanta
