#include "net/https_client.h"

#include <exception>
#include <limits>
#include <optional>
#include <utility>  // Asio's awaitable.hpp uses std::exchange without it

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

#include "core/product.h"
#include "net/tls_connect.h"

namespace morvanta {

namespace netio {

namespace http = beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

std::unique_ptr<asio::ssl::context> MakeClientTlsContext() {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  beast::error_code ec;
  ctx->set_default_verify_paths(ec);
  std::string extra = ExtraCaFile();
  // A CA file that cannot be read adds nothing; connections that need it
  // then fail verification.
  if (!extra.empty()) ctx->load_verify_file(extra, ec);
  ctx->set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

namespace {

asio::awaitable<beast::error_code> Resolve(const std::string& host, uint16_t port,
                                           std::chrono::milliseconds timeout,
                                           tcp::resolver::results_type& out) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  asio::steady_timer timer(executor, timeout);
  timer.async_wait([&resolver](beast::error_code ec) {
    if (!ec) resolver.cancel();
  });
  beast::error_code ec;
  out = co_await resolver.async_resolve(host, std::to_string(port),
                                        asio::redirect_error(asio::use_awaitable, ec));
  timer.cancel();
  co_return ec;
}

// Asks an HTTP proxy for a tunnel to host:port.
asio::awaitable<beast::error_code> ProxyConnect(beast::tcp_stream& stream, const HttpsUrl& url,
                                                std::chrono::milliseconds timeout) {
  std::string authority = HostHeader(url);
  if (url.port == 443) authority += ":443";
  http::request<http::empty_body> req{http::verb::connect, authority, 11};
  req.set(http::field::host, authority);
  req.set(http::field::user_agent, kUserAgent);
  beast::error_code ec;
  stream.expires_after(timeout);
  co_await http::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec;
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a CONNECT answer has no body
  stream.expires_after(timeout);
  co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec;
  if (parser.get().result_int() / 100 != 2 || buffer.size() != 0) {
    co_return beast::error_code(asio::error::connection_refused);
  }
  co_return beast::error_code{};
}

}  // namespace

asio::awaitable<beast::error_code> ConnectTls(TlsStream& stream, const HttpsUrl& url,
                                              ConnectTimeouts timeouts) {
  auto proxy = HttpsProxyFor(url.host);
  tcp::resolver::results_type endpoints;
  beast::error_code ec = co_await Resolve(proxy ? proxy->host : url.host,
                                          proxy ? proxy->port : url.port, timeouts.resolve, endpoints);
  if (ec) co_return ec;
  auto& tcpStream = beast::get_lowest_layer(stream);
  tcpStream.expires_after(timeouts.connect);
  co_await tcpStream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec;
  if (proxy) {
    ec = co_await ProxyConnect(tcpStream, url, timeouts.handshake);
    if (ec) co_return ec;
  }

  SSL* ssl = stream.native_handle();
  beast::error_code addressError;
  asio::ip::make_address(url.host, addressError);
  if (addressError) {
    // A name: send it as SNI and require the certificate to carry it.
    if (!SSL_set_tlsext_host_name(ssl, url.host.c_str()) || !SSL_set1_host(ssl, url.host.c_str())) {
      co_return beast::error_code(asio::error::invalid_argument);
    }
  } else if (!X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str())) {
    co_return beast::error_code(asio::error::invalid_argument);
  }
  tcpStream.expires_after(timeouts.handshake);
  co_await stream.async_handshake(asio::ssl::stream_base::client,
                                  asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

}  // namespace netio

namespace {

using namespace netio;
namespace http = beast::http;
using namespace std::chrono_literals;

struct RequestPlan {
  http::verb verb;
  size_t maxTarget;
  std::chrono::milliseconds sendTimeout;
  std::chrono::milliseconds receiveTimeout;
  std::optional<uint64_t> bodyCap;  // GET only
};

asio::awaitable<void> Exchange(const RequestPlan& plan, HttpsUrl url, std::string_view payload,
                               std::string& out, int& result) {
  auto ctx = MakeClientTlsContext();
  TlsStream stream(co_await asio::this_coro::executor, *ctx);
  beast::error_code ec = co_await ConnectTls(stream, url, {10s, 10s, plan.sendTimeout});
  if (ec) co_return;

  http::request<http::string_body> req{plan.verb, url.target, 11};
  req.set(http::field::host, HostHeader(url));
  req.set(http::field::user_agent, kUserAgent);
  if (plan.verb == http::verb::post) {
    req.set(http::field::content_type, "application/json");
    req.body() = std::string(payload);
  } else {
    // Never an answer from a cache on the way.
    req.set(http::field::cache_control, "no-cache");
    req.set(http::field::pragma, "no-cache");
  }
  req.prepare_payload();
  auto& tcpStream = beast::get_lowest_layer(stream);
  tcpStream.expires_after(plan.sendTimeout);
  co_await http::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // No cap means the largest one: this Beast compares a length against an
  // empty limit as if it were exceeded.
  parser.body_limit(plan.bodyCap.value_or(std::numeric_limits<uint64_t>::max()));
  tcpStream.expires_after(plan.receiveTimeout);
  co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == http::error::body_limit) {
    result = -1;  // the announced length is over the cap
    co_return;
  }
  if (ec) co_return;
  int status = parser.get().result_int();
  result = status;
  while (!parser.is_done()) {
    tcpStream.expires_after(plan.receiveTimeout);
    co_await http::async_read_some(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  out += parser.get().body();
  if (ec == http::error::body_limit) {
    result = -1;
  } else if (ec && plan.bodyCap) {
    result = 0;  // a GET whose body broke off is no answer
  }
  tcpStream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
}

int Run(const RequestPlan& plan, std::string_view url, std::string_view payload, std::string& out) {
  auto split = SplitHttpsUrl(url, plan.maxTarget);
  if (!split) return 0;
  int result = 0;
  try {
    asio::io_context ioc;
    asio::co_spawn(ioc, Exchange(plan, std::move(*split), payload, out, result),
                   [&result](std::exception_ptr e) {
                     if (e) result = 0;
                   });
    ioc.run();
  } catch (const std::exception&) {
    return 0;
  }
  return result;
}

}  // namespace

int HttpsPostJson(std::string_view url, std::string_view body, std::string& response) {
  return Run({http::verb::post, kPostTargetMax, 15s, 15s, std::nullopt}, url, body, response);
}

int HttpsGet(std::string_view url, std::string& body, uint64_t maxBytes) {
  return Run({http::verb::get, kGetTargetMax, 30s, 30s, maxBytes}, url, {}, body);
}

}  // namespace morvanta
