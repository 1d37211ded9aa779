#pragma once
// The network layer's fixed limits and timings, and the socket cap it derives
// from the process's descriptor limit. The HTTP request limits are in
// http_request.h; the hub's own limits (hello, flood, wrong passwords) come
// from the options.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace morvanta::server {

// An HTTP request and its answer, and a metrics request, end after this.
inline constexpr auto kHttpTimeout = std::chrono::seconds(10);
// Reads go into each socket's own buffer while the socket waits: most sockets
// idle, so this buffer is small; a large message grows it for a while.
inline constexpr size_t kReadChunk = 1024;
// Until its first message a WebSocket may send nothing longer than this.
// After hello, a message above it and up to kHardMessageCap is read and
// discarded (one large message does not end the socket); a longer one is
// refused from its frame header, before it is read.
inline constexpr size_t kMessageLimit = 65536;
inline constexpr size_t kHardMessageCap = 2 * kMessageLimit;
// On SIGTERM the WebSockets' close handshakes get this long.
inline constexpr auto kStopGrace = std::chrono::seconds(3);
// After an error response to a request that was not read to its end, the rest
// is read and thrown away for a moment, so the client is not reset before it
// has read the response.
inline constexpr auto kLingerTime = std::chrono::seconds(2);
inline constexpr size_t kLingerBytes = 1u << 20;
// Sockets the server keeps below the descriptor limit for its own files.
inline constexpr uint64_t kReservedDescriptors = 64;
// Sockets of the metrics address at once.
inline constexpr int kMetricsConnections = 16;

// The socket cap for `requested` (--max-connections) in a process that may
// open `descriptorLimit` files (nullopt: no limit known). Sockets are refused
// at the cap rather than by accept failing for want of descriptors, so the cap
// stays kReservedDescriptors below the limit, but never below
// kReservedDescriptors and never above `requested`.
int ConnectionCap(int requested, std::optional<uint64_t> descriptorLimit);

}  // namespace morvanta::server
