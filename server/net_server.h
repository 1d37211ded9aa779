#pragma once
// The network side of morvanta-server: TLS listener, HTTP endpoints and the
// WebSocket sessions that feed the hub.
#include "server/server_options.h"

namespace morvanta::server {

// Serves until SIGTERM or SIGINT; returns the process exit code.
int RunServer(const ServerOptions& options);

}  // namespace morvanta::server
