/*
 * Computes the wait before the next signalling reconnect. The wait is an exponential backoff from
 * 3 s, capped at 120 s, with random jitter of up to ±20%. After a server error text, a "replaced"
 * close or an HTTP 429 close, a fixed long delay is used instead.
 */
#include <algorithm>
#include <mutex>
#include <random>

#include "net/signalling.h"

namespace morvanta {

uint32_t ReconnectBaseDelay(int reconnectCount) {
  int n = std::clamp(reconnectCount, 0, 10);
  // Count 3 gives 3000<<3 = 24000 ms. Count 6 gives 192000 ms, which is cut to 120000. The clamp
  // keeps the shift at 10 or less.
  uint32_t base = 3000u << n;
  return std::min<uint32_t>(base, 120000u);
}

uint32_t ReconnectDelayWithJitter(uint32_t base, int jitterPercent) {
  // Unsigned 32-bit arithmetic, truncating: 120000 * 120 still fits.
  return base * static_cast<uint32_t>(100 + jitterPercent) / 100u;
}

uint32_t ReconnectDelay(std::string_view closeReason, std::string_view serverErrorText,
                        int reconnectCount) {
  if (!serverErrorText.empty() || closeReason == "replaced" || closeReason == "http 429") {
    return kLongReconnectDelayMs;
  }
  // One generator per process, seeded once from the system's random device.
  static std::mutex mutex;
  static std::mt19937 generator{std::random_device{}()};
  int jitter;
  {
    std::lock_guard lock(mutex);
    jitter = std::uniform_int_distribution<int>(-20, 20)(generator);
  }
  return ReconnectDelayWithJitter(ReconnectBaseDelay(reconnectCount), jitter);
}

}  // namespace morvanta
