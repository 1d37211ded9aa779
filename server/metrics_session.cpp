/*
 * Serves one plain HTTP request per connection on the metrics listener. It reads the request under
 * a time limit and header and body limits. It answers GET /metrics with the server's metrics text
 * and anything else with 404, then shuts down the send side. The session stays alive only through
 * the shared pointer captured in its pending handlers.
 */
#include "server/metrics_session.h"

#include <utility>

#include "server/http_request.h"
#include "server/server.h"
#include "server/server_limits.h"

namespace morvanta::server {

MetricsSession::MetricsSession(tcp::socket&& socket, Server& server)
    : stream_(std::move(socket)), server_(server), slot_(server.Book(), true) {}

void MetricsSession::Run() {
  stream_.expires_after(kHttpTimeout);
  parser_.header_limit(kRequestHeaderLimit);
  parser_.body_limit(kMetricsBodyLimit);
  // A read error, including a timeout or an over-limit header or body, ends the session without a
  // response. The last shared pointer then goes and the stream is closed.
  http::async_read(stream_, buffer_, parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec) return;
    const auto& req = self->parser_.get();
    bool metrics = req.method() == http::verb::get && req.target() == "/metrics";
    auto res = std::make_shared<http::response<http::string_body>>(
        metrics ? http::status::ok : http::status::not_found, req.version());
    res->set(http::field::server, "morvanta-server");
    res->set(http::field::content_type, metrics ? "text/plain; version=0.0.4" : "text/plain");
    res->keep_alive(false);
    res->body() = metrics ? self->server_.MetricsText() : "not found\n";
    res->prepare_payload();
    // res is captured so the response outlives the asynchronous write. keep_alive is false, so no
    // second request is read after the send side is shut down.
    http::async_write(self->stream_, *res, [self, res](beast::error_code, size_t) {
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    });
  });
}

}  // namespace morvanta::server
