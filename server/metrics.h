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
  std::atomic<uint64_t> droppedPending{0};   // pre-upgrade sockets dropped at a cap
  std::atomic<uint64_t> pendingTimeouts{0};  // pre-upgrade sockets too slow
};

struct ConnectionGauges {
  uint64_t hosts = 0;    // authenticated host sockets
  uint64_t viewers = 0;  // viewer sockets
  uint64_t total = 0;    // every WebSocket, also those still before hello
  uint64_t sockets = 0;  // every accepted socket, in any phase
  uint64_t pending = 0;  // sockets before the WebSocket upgrade
  uint64_t routedViewers = 0;  // viewers on other instances paired with hosts here
  std::string instance;        // this instance's name
};

std::string RenderMetrics(const HubCounters& hub, const ConnectionGauges& gauges, const NetCounters& net);

}  // namespace morvanta::server
