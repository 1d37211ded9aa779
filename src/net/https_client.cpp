#include "net/https_client.h"

#include <exception>
#include <limits>
#include <optional>
#include <utility>  // Asio's awaitable.hpp uses std::exchange without it

#include <openssl/ocsp.h>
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

namespace {

template <class T, void (*Free)(T*)>
struct OpenSslDeleter {
  void operator()(T* p) const { Free(p); }
};
using OcspResponsePtr = std::unique_ptr<OCSP_RESPONSE, OpenSslDeleter<OCSP_RESPONSE, OCSP_RESPONSE_free>>;
using OcspBasicPtr = std::unique_ptr<OCSP_BASICRESP, OpenSslDeleter<OCSP_BASICRESP, OCSP_BASICRESP_free>>;
using OcspCertIdPtr = std::unique_ptr<OCSP_CERTID, OpenSslDeleter<OCSP_CERTID, OCSP_CERTID_free>>;

// Clock skew allowed on the response's validity period.
constexpr long kOcspSkewSeconds = 300;

// True when a stapled response, signed by the certificate's issuer (or a
// responder it delegated to) and trusted like the certificate itself, says
// that the server's certificate is good and is still current.
bool StapleSaysGood(SSL* ssl, const unsigned char* der, long length) {
  OcspResponsePtr response(d2i_OCSP_RESPONSE(nullptr, &der, length));
  if (!response || OCSP_response_status(response.get()) != OCSP_RESPONSE_STATUS_SUCCESSFUL) return false;
  OcspBasicPtr basic(OCSP_response_get1_basic(response.get()));
  STACK_OF(X509)* verified = SSL_get0_verified_chain(ssl);
  if (!basic || !verified || sk_X509_num(verified) < 2) return false;
  X509* leaf = sk_X509_value(verified, 0);
  X509* issuer = sk_X509_value(verified, 1);
  X509_STORE* trusted = SSL_CTX_get_cert_store(SSL_get_SSL_CTX(ssl));
  if (OCSP_basic_verify(basic.get(), SSL_get_peer_cert_chain(ssl), trusted, 0) <= 0) return false;
  OcspCertIdPtr id(OCSP_cert_to_id(nullptr, leaf, issuer));
  int status = -1;
  int reason = -1;
  ASN1_GENERALIZEDTIME* revokedAt = nullptr;
  ASN1_GENERALIZEDTIME* thisUpdate = nullptr;
  ASN1_GENERALIZEDTIME* nextUpdate = nullptr;
  if (!id || OCSP_resp_find_status(basic.get(), id.get(), &status, &reason, &revokedAt, &thisUpdate,
                                   &nextUpdate) != 1) {
    return false;
  }
  if (OCSP_check_validity(thisUpdate, nextUpdate, kOcspSkewSeconds, -1) != 1) return false;
  return status == V_OCSP_CERTSTATUS_GOOD;
}

// Called during the handshake once the server's certificate has been
// verified. A server that staples nothing is accepted as before: revocation
// is then not checked (there is no OCSP or CRL fetch of our own). A stapled
// response must be a verified "good" for this certificate, else the handshake
// fails; a revoked certificate is refused that way.
int CheckStapledStatus(SSL* ssl, void*) {
  const unsigned char* der = nullptr;
  const long length = SSL_get_tlsext_status_ocsp_resp(ssl, &der);
  if (length <= 0 || !der) return 1;
  return StapleSaysGood(ssl, der, length) ? 1 : 0;
}

}  // namespace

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
  SSL_CTX_set_tlsext_status_cb(ctx->native_handle(), CheckStapledStatus);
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
  // Ask for the stapled certificate status (checked by CheckStapledStatus).
  if (!SSL_set_tlsext_status_type(ssl, TLSEXT_STATUSTYPE_ocsp)) co_return beast::error_code(asio::error::invalid_argument);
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
  uint64_t bodyCap;
  // POST: a body over the cap is no answer (0) rather than -1, and the whole
  // response must arrive within one receive time-out, so a server that
  // trickles bytes cannot hold the caller for longer.
  bool wholeResponseDeadline;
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
  parser.body_limit(plan.bodyCap);
  const auto responseDeadline = std::chrono::steady_clock::now() + plan.receiveTimeout;
  auto expireForRead = [&] {
    if (plan.wholeResponseDeadline) {
      tcpStream.expires_at(responseDeadline);
    } else {
      tcpStream.expires_after(plan.receiveTimeout);
    }
  };
  const int overCap = plan.verb == http::verb::post ? 0 : -1;
  expireForRead();
  co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == http::error::body_limit) {
    result = overCap;  // the announced length is over the cap
    co_return;
  }
  if (ec) co_return;
  int status = parser.get().result_int();
  result = status;
  while (!parser.is_done()) {
    expireForRead();
    co_await http::async_read_some(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  if (ec == http::error::body_limit) {
    result = overCap;
    if (overCap == 0) co_return;  // nothing of an oversized answer is handed on
  } else if (ec) {
    result = 0;  // a body that broke off or came too slowly is no answer
  }
  out += parser.get().body();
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
  return Run({http::verb::post, kPostTargetMax, 15s, 15s, kPostResponseMax, true}, url, body, response);
}

int HttpsGet(std::string_view url, std::string& body, uint64_t maxBytes) {
  return Run({http::verb::get, kGetTargetMax, 30s, 30s, maxBytes, false}, url, {}, body);
}

}  // namespace morvanta
