#pragma once
// GET /metrics in plain HTTP on the metrics address; nothing else.
#include <memory>

#include "server/connection_book.h"
#include "server/net_types.h"

namespace morvanta::server {

class Server;

class MetricsSession : public std::enable_shared_from_this<MetricsSession> {
 public:
  MetricsSession(tcp::socket&& socket, Server& server);
  void Run();

 private:
  beast::tcp_stream stream_;
  Server& server_;
  ConnectionSlot slot_;
  beast::flat_buffer buffer_;
  http::request_parser<http::empty_body> parser_;
};

}  // namespace morvanta::server
