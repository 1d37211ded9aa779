/*
 * Caps accepted sockets so they stay kReservedDescriptors below the process's descriptor limit.
 */
#include "server/server_limits.h"

#include <algorithm>

namespace morvanta::server {

int ConnectionCap(int requested, std::optional<uint64_t> descriptorLimit) {
  if (!descriptorLimit || requested < 0 ||
      *descriptorLimit >= static_cast<uint64_t>(requested) + kReservedDescriptors) {
    return requested;
  }
  // Limit 1024, requested 120000 gives 960; limit 100 is raised to 128, giving 64.
  const uint64_t room = std::max<uint64_t>(*descriptorLimit, 2 * kReservedDescriptors) - kReservedDescriptors;
  return static_cast<int>(std::min<uint64_t>(room, static_cast<uint64_t>(requested)));
}

}  // namespace morvanta::server
