#pragma once
// Counters of the network layer and the Prometheus text of /metrics.
#include <atomic>
#include <cstdint>
#include <string>

#include "server/hub.h"

namespace morvanta::server {

struct NetCounters {
  std::atomic<uint64_t> registrations{0};
  std::atomic<uint64_t> registrationFailures{0};
  std::atomic<uint64_t> rateLimitedHandshakes{0};
  std::atomic<uint64_t> rateLimitedRegistrations{0};
  std::atomic<uint64_t> slowDisconnects{0};
  std::atomic<uint64_t> refusedOverCapacity{0};
  std::atomic<uint64_t> httpRequests{0};
};

struct ConnectionGauges {
  uint64_t hosts = 0;    // authenticated host sockets
  uint64_t viewers = 0;  // viewer sockets
  uint64_t total = 0;    // every WebSocket, also those still before hello
};

std::string RenderMetrics(const HubCounters& hub, const ConnectionGauges& gauges, const NetCounters& net);

}  // namespace morvanta::server
