/*
 * Runs one accepted connection through a chain of asynchronous steps, each holding a
 * shared_from_this reference: WaitForBytes, an optional ReadProxyHeader, the TLS handshake, one
 * request read by OnRead, then Respond or a handoff to WsSession. socket_ owns the connection only
 * until the first bytes arrive; from then on tls_ owns it, so code that closes the connection must
 * pick whichever one is live. pendingId_ ties the session to the shared pending set, and
 * PendingDone removes it under the book's mutex once. Respond always ends the connection, by a TLS
 * shutdown or by lingering when the request was left partly unread.
 */
#include "server/http_session.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <sys/socket.h>

#include <chrono>
#include <mutex>
#include <string_view>
#include <utility>

#include "core/crypto.h"
#include "core/json.h"
#include "core/log.h"
#include "core/peer_id.h"
#include "server/http_request.h"
#include "server/proxy_protocol.h"
#include "server/server.h"
#include "server/server_limits.h"
#include "server/static_http.h"
#include "server/tls_socket.h"
#include "server/ws_session.h"

namespace morvanta::server {
namespace {

// Accepts 1 to 32 characters of ASCII letters, digits, '.', '-' and '+'. For example "2.4.1-beta"
// passes, while "" and "1 0" fail.
bool IsPlainVersion(std::string_view v) {
  if (v.empty() || v.size() > 32) return false;
  for (char ch : v) {
    bool ok = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '.' ||
              ch == '-' || ch == '+';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// slot_ is built from book_, which is safe because book_ is declared and initialised before slot_.
HttpSession::HttpSession(tcp::socket&& socket, Server& server, std::string addr)
    : socket_(std::move(socket)), book_(server.Book()), slot_(book_, false), server_(server), addr_(std::move(addr)) {}

// A session that ends without an upgrade or an answer still leaves the pending set here. When
// PendingDone has already run, pendingId_ is 0 and this call does nothing.
HttpSession::~HttpSession() { PendingDone(); }

// The id must be stored before any asynchronous step, because PendingDone and the destructor read
// it.
void HttpSession::Run(PendingConnections::Id pendingId) {
  pendingId_ = pendingId;
  net::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->WaitForBytes(); });
}

void HttpSession::Drop() {
  // Posting onto the socket's executor keeps the close from running alongside this session's
  // handlers on another thread. After an upgrade, the socket belongs to WsSession and is left
  // alone.
  net::post(socket_.get_executor(), [self = shared_from_this()] {
    if (self->upgraded_) return;
    beast::error_code ignored;
    auto& sock = self->tls_ ? beast::get_lowest_layer(*self->tls_).socket() : self->socket_;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  });
}

void HttpSession::WaitForBytes() {
  // Waits until the socket is readable without consuming anything, so no TLS object exists for a
  // connection that never sends. An error, such as a close from Drop, ends the chain and releases
  // this reference.
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
    if (ec) return;
    // The PROXY line is handled once; ReadProxyHeader calls back here to wait for the TLS bytes
    // that follow it.
    if (self->server_.Options().proxyProtocol && !self->proxyHeaderRead_) return self->ReadProxyHeader();
    // socket_ is moved-from after this line, and every later step goes through tls_.
    self->tls_.emplace(std::move(self->socket_), self->server_.Tls());
    self->tls_->async_handshake(ssl::stream_base::server,
                                [self](beast::error_code e) { self->OnHandshake(e); });
  });
}

// Behind a load balancer every connection starts with one PROXY v1 line
// naming the client; the client's address (for the limits and the logs) is
// taken from it. The line is consumed exactly, so TLS starts right after it.
void HttpSession::ReadProxyHeader() {
  char buf[kProxyHeaderMax];
  // MSG_PEEK leaves the bytes in the kernel, so a partial line is seen again in full on the next
  // try. n <= 0 covers a closed peer as well as an error.
  ssize_t n = ::recv(socket_.native_handle(), buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
  if (n <= 0) return CloseSocket();
  std::string_view seen(buf, static_cast<size_t>(n));
  size_t end = 0;
  switch (ScanProxyHeader(seen, end)) {
    case ProxyScan::Close:
      return CloseSocket();
    case ProxyScan::Wait:
      return WaitForBytes();  // the pending deadline bounds the wait
    case ProxyScan::Line:
      break;
  }
  auto client = ParseProxyLine(seen.substr(0, end));
  // Consumes the line and the two bytes that end it. For a 40-byte line, end is 40 and exactly 42
  // bytes must come back. A short read or an unparsable line closes the connection.
  if (::recv(socket_.native_handle(), buf, end + 2, MSG_DONTWAIT) != static_cast<ssize_t>(end + 2) || !client) {
    return CloseSocket();
  }
  // An empty parsed address keeps the address given at accept.
  if (!client->empty()) addr_ = *client;
  proxyHeaderRead_ = true;
  WaitForBytes();
}

// Only the raw socket exists at this point, so closing it ends the connection before TLS.
void HttpSession::CloseSocket() {
  beast::error_code ignored;
  socket_.close(ignored);
}

void HttpSession::OnHandshake(beast::error_code ec) {
  if (ec) return;  // scanners and broken clients; not worth a log line each
  // Each connection gets a fresh parser whose limits make async_read fail with header_limit or
  // body_limit instead of buffering more.
  parser_.emplace();
  parser_->header_limit(kRequestHeaderLimit);
  parser_->body_limit(kRequestBodyLimit);
  http::async_read(*tls_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code e, size_t) { self->OnRead(e); });
}

void HttpSession::OnRead(beast::error_code ec) {
  // Any other outcome, success or a different error, maps to Complete.
  const RequestRead limit = ec == http::error::body_limit     ? RequestRead::BodyTooLarge
                            : ec == http::error::header_limit ? RequestRead::HeaderTooLarge
                                                              : RequestRead::Complete;
  if (const auto answer = AnswerForLimit(limit)) {
    // Version 11 is used because the request's own version may be unparsed. Linger is set because
    // bytes of the oversized request are still unread.
    return Respond(11, static_cast<http::status>(answer->status), "text/plain", std::string(answer->text), false,
                   true);
  }
  // Other read errors, including timeouts and resets, end the session without an answer.
  if (ec) return;
  ++server_.Counters().httpRequests;
  // release moves the parsed message out of the parser.
  http::request<http::string_body> req = parser_->release();
  const unsigned version = req.version();
  const Target target = SplitTarget(std::string_view(req.target().data(), req.target().size()));
  std::string path(target.path);
  std::string_view query = target.query;

  // Checks run in this order: path, id and role, shutdown, then the handshake rate limit. Because
  // of that, only well-formed upgrade requests are counted against the limit.
  if (websocket::is_upgrade(req)) {
    if (path != "/ws") return Respond(version, http::status::not_found, "text/plain", "not found\n");
    std::string id = QueryValue(query, "id");
    std::string role = QueryValue(query, "role");
    if (!IsValidPeerId(id) || (role != "host" && role != "viewer")) {
      return Respond(version, http::status::bad_request, "text/plain", "bad id or role\n");
    }
    if (server_.Stopping()) {
      return Respond(version, http::status::service_unavailable, "text/plain", "stopping\n");
    }
    if (!server_.AllowHandshake(addr_)) {
      Log("[server] handshake rate limit for " + addr_);
      return Respond(version, http::status::too_many_requests, "text/plain", "rate limit\n");
    }
    // The socket lives on with its TLS session but without asio's stream
    // and its buffers. A client waits for the upgrade's answer before it
    // sends more; encrypted bytes already taken in would be lost with the
    // stream, so such a socket goes.
    SSL* ssl = tls_->native_handle();
    if (BIO_ctrl_pending(SSL_get_rbio(ssl)) != 0) {
      Log("[server] data before the upgrade answer from " + addr_ + "; closed");
      beast::get_lowest_layer(*tls_).close();
      return;
    }
    // upgraded_ is set first, so a Drop that was already posted finds it and does nothing.
    upgraded_ = true;
    PendingDone();
    // Destroying the asio stream through tls_.reset() frees its reference to the SSL object. The
    // extra reference taken here is the one TlsSocket receives.
    SSL_up_ref(ssl);
    // The TCP socket is taken out of the stream before the stream is destroyed.
    beast::tcp_stream stream(beast::get_lowest_layer(*tls_).release_socket());
    tls_.reset();
    // The connection slot passes on to the WebSocket session along with the socket.
    auto ws = std::make_shared<WsSession>(TlsSocket(std::move(stream), ssl), std::move(slot_), server_,
                                          server_.NextId(), role == "host" ? Role::Host : Role::Viewer, id,
                                          addr_);
    ws->Start(std::move(req));
    return;
  }
  if (path == "/healthz" && req.method() == http::verb::get) {
    if (!server_.Healthy()) return Respond(version, http::status::service_unavailable, "text/plain", "unhealthy\n");
    return Respond(version, http::status::ok, "text/plain", "ok\n");
  }
  if (path == "/register") {
    if (req.method() != http::verb::post) {
      return Respond(version, http::status::method_not_allowed, "text/plain", "use POST\n");
    }
    return Register(req);
  }
  // Static files are served only when a --www tree exists and the method is GET or HEAD; anything
  // else falls through to 404.
  if (const StaticFiles* www = server_.Www();
      www && (req.method() == http::verb::get || req.method() == http::verb::head)) {
    return ServeStatic(*www, req);
  }
  Respond(version, http::status::not_found, "text/plain", "not found\n");
}

void HttpSession::ServeStatic(const StaticFiles& www, const http::request<http::string_body>& req) {
  const bool head = req.method() == http::verb::head;
  StaticFile file = www.Lookup(std::string_view(req.target().data(), req.target().size()));
  // The shared pointer keeps this session alive across SendStaticFile's writes.
  if (file.status == 200) return SendStaticFile(shared_from_this(), *tls_, req.version(), head, std::move(file));
  const bool bad = file.status == 400;
  // Lookup status 400 gives 400 and any other non-200 status gives 404. HEAD answers carry no
  // body.
  Respond(req.version(), bad ? http::status::bad_request : http::status::not_found, "text/plain",
          head ? "" : bad ? "bad request\n" : "not found\n");
}

void HttpSession::Register(const http::request<http::string_body>& req) {
  // The rate limit is checked before the body is parsed, so refused requests cost no parsing.
  if (!server_.AllowRegistration(addr_)) {
    Log("[server] registration rate limit for " + addr_);
    return Respond(req.version(), http::status::too_many_requests, "application/json",
                   DumpCompact(Json{{"error", "rate limit"}}));
  }
  auto body = ParseJsonObject(req.body());
  if (!body) {
    return Respond(req.version(), http::status::bad_request, "application/json",
                   DumpCompact(Json{{"error", "bad request"}}));
  }
  std::string version = GetString(*body, "app_version");
  // A version that is not plain is dropped, and it then shows as "?" in the log.
  if (!IsPlainVersion(version)) version.clear();
  std::string error;
  auto identity = server_.Store().Register(version, UnixSec(), error);
  if (!identity) {
    ++server_.Counters().registrationFailures;
    Log("[server] registration failed: " + error);
    return Respond(req.version(), http::status::internal_server_error, "application/json",
                   DumpCompact(Json{{"error", "registration failed"}}));
  }
  ++server_.Counters().registrations;
  Log("[server] registered new ID " + identity->id + " (app " + (version.empty() ? "?" : version) + ", from " +
      addr_ + ")");
  std::string text = DumpCompact(Json{{"id", identity->id}, {"secret", identity->secret}});
  // The identity's copy of the secret is wiped once it has been serialised. The response body, the
  // only copy left, is wiped after the write.
  SecureWipe(identity->secret);
  Respond(req.version(), http::status::ok, "application/json", std::move(text), /*secret=*/true);
}

void HttpSession::Respond(unsigned version, http::status status, const char* type, std::string body, bool secret,
                          bool linger) {
  // The response is held by a shared_ptr because it must outlive this call until async_write
  // completes.
  auto res = std::make_shared<http::response<http::string_body>>(status, version);
  res->set(http::field::server, "morvanta-server");
  res->set(http::field::content_type, type);
  if (secret) res->set(http::field::cache_control, "no-store");
  // Every answer closes the connection; one request is served per connection.
  res->keep_alive(false);
  res->body() = std::move(body);
  res->prepare_payload();
  // The deadline bounds the write, so a client that never reads cannot hold the session.
  beast::get_lowest_layer(*tls_).expires_after(kHttpTimeout);
  http::async_write(*tls_, *res, [self = shared_from_this(), res, secret, linger](beast::error_code ec, size_t) {
    // The secret body is wiped whether the write succeeded or not.
    if (secret) SecureWipe(res->body());
    if (ec) return;
    if (linger) return self->Linger();
    // The TLS close_notify exchange gets two seconds, and its result is ignored.
    beast::get_lowest_layer(*self->tls_).expires_after(std::chrono::seconds(2));
    self->tls_->async_shutdown([self](beast::error_code) {});
  });
}

void HttpSession::Linger() {
  // Closing only the sending side and reading the rest keeps unread request bytes from making the
  // kernel reset the connection before the client has read the answer.
  auto& stream = beast::get_lowest_layer(*tls_);
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(kLingerTime);
  lingerBuffer_.resize(16384);
  DrainSome();
}

void HttpSession::DrainSome() {
  // Raw TCP bytes are read and thrown away without decryption. Reading stops on any error,
  // including EOF or kLingerTime expiring, or once lingered_ reaches kLingerBytes; each read takes
  // at most 16384 bytes.
  beast::get_lowest_layer(*tls_).async_read_some(
      net::buffer(lingerBuffer_), [self = shared_from_this()](beast::error_code ec, size_t n) {
        self->lingered_ += n;
        if (!ec && self->lingered_ < kLingerBytes) self->DrainSome();
      });
}

void HttpSession::PendingDone() {
  if (!pendingId_) return;
  // The pending set is shared with other threads, so it is changed only under the book's mutex.
  // Zeroing the id makes later calls no-ops.
  std::lock_guard<std::mutex> lock(book_->mutex);
  book_->pending.Remove(pendingId_);
  pendingId_ = 0;
}

}  // namespace morvanta::server
