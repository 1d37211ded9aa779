#include "server/server_limits.h"

#include <gtest/gtest.h>

namespace morvanta::server {
namespace {

TEST(ServerLimits, ConnectionCapKeepsDescriptorsInReserve) {
  struct Case {
    int requested;
    std::optional<uint64_t> descriptors;
    int cap;
  };
  const Case cases[] = {
      {1000, std::nullopt, 1000},  // no limit known
      {1000, 1u << 20, 1000},
      {1000, 1000 + kReservedDescriptors, 1000},  // exactly enough
      {1000, 1000 + kReservedDescriptors - 1, 999},
      {1000, 1024, 1024 - kReservedDescriptors},
      // A tiny limit still leaves kReservedDescriptors sockets...
      {1000, 100, static_cast<int>(kReservedDescriptors)},
      {1000, 0, static_cast<int>(kReservedDescriptors)},
      // ... but never more than were asked for.
      {50, 100, 50},
      {1, 10, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConnectionCap(c.requested, c.descriptors), c.cap)
        << c.requested << " with " << (c.descriptors ? std::to_string(*c.descriptors) : "no limit");
  }
}

}  // namespace
}  // namespace morvanta::server
