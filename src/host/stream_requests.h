#pragma once
// What the viewer asked of the host's stream loop; the control channel's
// handler sets these, the stream thread reads and clears them.
#include <atomic>
#include <cstdint>

namespace morvanta {

// The highest fallback level: software encoder, CPU conversion, plain capture.
inline constexpr int32_t kMaxFallbackLevel = 3;

struct StreamRequests {
  std::atomic<bool> keyFrame{false};
  std::atomic<bool> restart{false};
  std::atomic<bool> stillSupport{false};
  // 0 normal; 1 software encoder; 2 also CPU conversion; 3 also plain capture.
  // Raised by "decfail", never lowered while the process runs.
  std::atomic<int32_t> fallbackLevel{0};
  std::atomic<int32_t> requestedMonitor{0};
};

}  // namespace morvanta
