#include "server/net_server.h"

#include <malloc.h>
#include <sys/socket.h>
#include <sys/resource.h>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/crypto.h"
#include "core/hex.h"
#include "core/json.h"
#include "core/log.h"
#include "core/peer_id.h"
#include "server/address_key.h"
#include "server/http_request.h"
#include "server/hub.h"
#include "server/metrics.h"
#include "server/ocsp_staple.h"
#include "server/proxy_protocol.h"
#include "server/rate_limiter.h"
#include "server/redis_store.h"
#include "server/registry.h"
#include "server/static_files.h"
#include "server/static_http.h"
#include "server/tls_socket.h"

namespace morvanta::server {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

constexpr auto kHttpTimeout = std::chrono::seconds(10);
// Reads go into each socket's own buffer while the socket waits: most sockets
// idle, so this buffer is small; a large message grows it for a while.
constexpr size_t kReadChunk = 1024;
constexpr size_t kMessageLimit = 65536;
// Until its first message a socket may send nothing longer than the limit.
// After hello, a message above the limit and up to this cap is read and
// discarded (one large message does not end the socket); a longer one is
// refused from its frame header, before it is read.
constexpr size_t kHardMessageCap = 2 * kMessageLimit;
constexpr auto kStopGrace = std::chrono::seconds(3);
// After an error response to a request that was not read to its end, the rest
// is read and thrown away for a moment, so the client is not reset before it
// has read the response.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 1u << 20;
// Sockets the server keeps below the descriptor limit for its own files.
constexpr rlim_t kReservedDescriptors = 64;
constexpr int kMetricsConnections = 16;

int64_t MonoMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
int64_t UnixSec() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
HubTime Now() { return HubTime{MonoMs(), UnixSec()}; }

std::string EndpointText(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

bool IsPlainVersion(std::string_view v) {
  if (v.empty() || v.size() > 32) return false;
  for (char ch : v) {
    bool ok = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '.' ||
              ch == '-' || ch == '+';
    if (!ok) return false;
  }
  return true;
}

class Server;
class HttpSession;


// Connections that have not reached the WebSocket upgrade, oldest first, as a
// whole and per network. Capped both ways: at a cap the oldest gives way, so a
// flood of idle sockets pushes out its own oldest and not the server. Not
// thread-safe (the server holds its mutex).
class PendingConnections {
 public:
  using Id = uint64_t;
  struct Dropped {
    std::weak_ptr<HttpSession> session;
  };

  Id Add(std::weak_ptr<HttpSession> session, const std::string& network, int64_t nowMs, size_t maxAll,
         size_t maxPerNetwork, std::vector<std::weak_ptr<HttpSession>>& dropped) {
    auto& net = byNetwork_[network];
    while (!net.empty() && net.size() >= maxPerNetwork) dropped.push_back(Take(net.front()));
    while (!all_.empty() && all_.size() >= maxAll) dropped.push_back(Take(all_.front().id));
    Id id = ++lastId_;
    all_.push_back(Entry{id, std::move(session), network, nowMs, {}});
    auto it = std::prev(all_.end());
    auto& list = byNetwork_[network];
    list.push_back(id);
    it->netIt = std::prev(list.end());
    byId_[id] = it;
    return id;
  }
  // The oldest one, to make room for another socket; false when none.
  bool DropOldest(std::vector<std::weak_ptr<HttpSession>>& dropped) {
    if (all_.empty()) return false;
    dropped.push_back(Take(all_.front().id));
    return true;
  }
  // Those accepted at or before `sinceMs`.
  void DropOlderThan(int64_t sinceMs, std::vector<std::weak_ptr<HttpSession>>& dropped) {
    while (!all_.empty() && all_.front().sinceMs <= sinceMs) dropped.push_back(Take(all_.front().id));
  }
  void Remove(Id id) {
    if (byId_.count(id)) Take(id);
  }
  size_t Size() const { return all_.size(); }

 private:
  struct Entry {
    Id id;
    std::weak_ptr<HttpSession> session;
    std::string network;
    int64_t sinceMs;
    std::list<Id>::iterator netIt;
  };
  std::weak_ptr<HttpSession> Take(Id id) {
    auto it = byId_.find(id);
    auto entry = it->second;
    byId_.erase(it);
    auto net = byNetwork_.find(entry->network);
    net->second.erase(entry->netIt);
    if (net->second.empty()) byNetwork_.erase(net);
    std::weak_ptr<HttpSession> s = std::move(entry->session);
    all_.erase(entry);
    return s;
  }

  Id lastId_ = 0;
  std::list<Entry> all_;
  std::unordered_map<Id, std::list<Entry>::iterator> byId_;
  std::unordered_map<std::string, std::list<Id>> byNetwork_;
};

// What the server knows of its sockets. Shared with the sessions, so that a
// session destroyed late (with the io_context, after the server's other
// members) still finds it.
struct ConnectionBook {
  std::atomic<int> sockets{0};         // every accepted socket of the public port
  std::atomic<int> metricsSockets{0};  // sockets of the metrics address
  std::atomic<uint64_t> closed{0};     // public sockets closed so far
  std::mutex mutex;                    // guards pending
  PendingConnections pending;
};

// One accepted socket, counted until destroyed.
class ConnectionSlot {
 public:
  ConnectionSlot(std::shared_ptr<ConnectionBook> book, bool metrics) : book_(std::move(book)), metrics_(metrics) {
    ++(metrics_ ? book_->metricsSockets : book_->sockets);
  }
  ~ConnectionSlot() {
    if (!book_) return;
    --(metrics_ ? book_->metricsSockets : book_->sockets);
    if (!metrics_) ++book_->closed;
  }
  ConnectionSlot(ConnectionSlot&& o) noexcept = default;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ConnectionSlot(const ConnectionSlot&) = delete;

 private:
  std::shared_ptr<ConnectionBook> book_;
  bool metrics_;
};

// ---------------------------------------------------------------------------
// One signalling WebSocket. All members are used on the socket's strand.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(TlsSocket&& stream, ConnectionSlot slot, Server& server, ConnId id, Role role, std::string target,
            std::string addr)
      : ws_(std::move(stream)),
        slot_(std::move(slot)),
        server_(server),
        id_(id),
        role_(role),
        target_(std::move(target)),
        addr_(std::move(addr)) {}

  void Start(http::request<http::string_body> req);
  void Enqueue(std::shared_ptr<const std::string> text);
  void CloseWith(uint16_t code, std::string reason);
  net::any_io_executor Executor() { return ws_.get_executor(); }

 private:
  void OnAccept(beast::error_code ec);
  void DoRead();
  void OnRead(beast::error_code ec, size_t n);
  void DoWrite();
  void OnWrite(beast::error_code ec, size_t n);
  void DoClose();
  void Abort();
  void Finish();

  websocket::stream<TlsSocket> ws_;
  ConnectionSlot slot_;
  Server& server_;
  ConnId id_;
  Role role_;
  std::string target_;
  std::string addr_;
  beast::flat_buffer buffer_;
  size_t messageBytes_ = 0;
  bool discarding_ = false;
  std::deque<std::shared_ptr<const std::string>> queue_;
  size_t queuedBytes_ = 0;
  bool writing_ = false;
  bool closeRequested_ = false;
  bool closeStarted_ = false;
  bool aborted_ = false;
  bool opened_ = false;
  bool finished_ = false;
  bool firstMessageDone_ = false;
  websocket::close_reason closeReason_;
};

// ---------------------------------------------------------------------------
class Server {
 public:
  explicit Server(const ServerOptions& o)
      : options_(o),
        tls_(ssl::context::tls_server),
        handshakeLimiter_(o.handshakeLimit, 60000),
        registerLimiter_(o.registerLimit, 3600000),
        maxConnections_(o.maxConnections),
        acceptor_(ioc_),
        metricsAcceptor_(ioc_),
        tickTimer_(ioc_),
        stopTimer_(ioc_),
        signals_(ioc_, SIGINT, SIGTERM),
        reloadSignal_(ioc_) {}

  bool Init(std::string& error);
  int Run();

  // Called by sessions. Clients are counted by ClientKey of their address.
  // With instances sharing Redis the counts are shared too.
  bool AllowHandshake(const std::string& addr) {
    bool ok = redis_ ? redis_->Allow("ws:" + ClientKey(addr), options_.handshakeLimit, 60000)
                     : handshakeLimiter_.Allow(ClientKey(addr), MonoMs());
    if (ok) return true;
    ++net_.rateLimitedHandshakes;
    return false;
  }
  bool AllowRegistration(const std::string& addr) {
    bool ok = redis_ ? redis_->Allow("reg:" + ClientKey(addr), options_.registerLimit, 3600000)
                     : registerLimiter_.Allow(ClientKey(addr), MonoMs());
    if (ok) return true;
    ++net_.rateLimitedRegistrations;
    return false;
  }
  const std::shared_ptr<ConnectionBook>& Book() { return book_; }
  bool Stopping() const { return stopping_.load(); }
  ConnId NextId() { return ++lastId_; }
  const ServerOptions& Options() const { return options_; }
  NetCounters& Counters() { return net_; }
  Registry& Store() { return *registry_; }
  // The files of --www, or null.
  const StaticFiles* Www() const { return www_.get(); }
  ssl::context& Tls() { return tls_; }

  void WsOpened(const std::shared_ptr<WsSession>& s, ConnId id, Role role, const std::string& target,
                const std::string& addr);
  void WsMessage(ConnId id, Incoming kind, std::string_view text);
  void WsClosed(ConnId id);
  void RemoteMessage(std::string_view text);
  std::string MetricsText();
  // The database and Redis (when used) answer.
  bool Healthy() { return registry_->Healthy() && (!redis_ || redis_->Healthy()); }
  ~Server() {
    if (redis_) redis_->StopListening();
  }

 private:
  void DoAccept();
  void OnAccept(beast::error_code ec, tcp::socket socket);
  void DoAcceptMetrics();
  bool ListenMetrics(std::string& error);
  static void DropSessions(std::vector<std::weak_ptr<HttpSession>>& dropped);
  void SweepPending();
  void TrimMemory();
  void ScheduleTick();
  void Stop();
  void PollStop();
  void Dispatch(std::vector<HubAction>& actions);  // with mutex_ held
  void WaitForOcspReload();

  ServerOptions options_;
  net::io_context ioc_;
  ssl::context tls_;
  std::unique_ptr<Registry> registry_;
  std::shared_ptr<RedisHubStore> redis_;  // null: one instance alone
  std::string instance_;
  std::unique_ptr<StaticFiles> www_;
  RateLimiter handshakeLimiter_;
  RateLimiter registerLimiter_;
  NetCounters net_;
  int maxConnections_;
  tcp::acceptor acceptor_;
  tcp::acceptor metricsAcceptor_;
  net::steady_timer tickTimer_;
  net::steady_timer stopTimer_;
  std::chrono::steady_clock::time_point stopDeadline_;
  net::signal_set signals_;
  OcspStaple ocsp_;
  net::signal_set reloadSignal_;  // SIGHUP, only with --ocsp-response
  std::atomic<bool> stopping_{false};
  std::atomic<ConnId> lastId_{0};
  std::shared_ptr<ConnectionBook> book_ = std::make_shared<ConnectionBook>();
  int64_t lastTrimMs_ = 0;
  uint64_t closedAtLastTrim_ = 0;

  std::mutex mutex_;  // guards hub_ and sessions_
  std::unique_ptr<Hub> hub_;
  std::unordered_map<ConnId, std::weak_ptr<WsSession>> sessions_;
};

// ---------------------------------------------------------------------------
// One HTTPS connection until it is answered or upgraded to a WebSocket. The
// TLS session (tens of kB) is made only once the client has sent something;
// the pending list ends the connection when its handshake and request take
// too long or when it is the oldest at a cap.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& socket, Server& server, std::string addr)
      : socket_(std::move(socket)),
        book_(server.Book()),
        slot_(book_, false),
        server_(server),
        addr_(std::move(addr)) {}
  ~HttpSession() { PendingDone(); }

  void Run(PendingConnections::Id pendingId) {
    pendingId_ = pendingId;
    net::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->WaitForBytes(); });
  }

  // Ends the connection from any thread (deadline or cap).
  void Drop() {
    net::post(socket_.get_executor(), [self = shared_from_this()] {
      if (self->upgraded_) return;
      beast::error_code ignored;
      auto& sock = self->tls_ ? beast::get_lowest_layer(*self->tls_).socket() : self->socket_;
      sock.shutdown(tcp::socket::shutdown_both, ignored);
      sock.close(ignored);
    });
  }

 private:
  void WaitForBytes() {
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      if (self->server_.Options().proxyProtocol && !self->proxyHeaderRead_) return self->ReadProxyHeader();
      self->tls_.emplace(std::move(self->socket_), self->server_.Tls());
      self->tls_->async_handshake(ssl::stream_base::server,
                                  [self](beast::error_code e) { self->OnHandshake(e); });
    });
  }

  // Behind a load balancer every connection starts with one PROXY v1 line
  // naming the client; the client's address (for the limits and the logs) is
  // taken from it. The line is consumed exactly, so TLS starts right after it.
  void ReadProxyHeader() {
    char buf[kProxyHeaderMax];
    ssize_t n = ::recv(socket_.native_handle(), buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    if (n <= 0) return CloseSocket();
    std::string_view seen(buf, static_cast<size_t>(n));
    size_t end = 0;
    switch (ScanProxyHeader(seen, end)) {
      case ProxyScan::kClose:
        return CloseSocket();
      case ProxyScan::kWait:
        return WaitForBytes();  // the pending deadline bounds the wait
      case ProxyScan::kLine:
        break;
    }
    auto client = ParseProxyLine(seen.substr(0, end));
    if (::recv(socket_.native_handle(), buf, end + 2, MSG_DONTWAIT) != static_cast<ssize_t>(end + 2) || !client) {
      return CloseSocket();
    }
    if (!client->empty()) addr_ = *client;
    proxyHeaderRead_ = true;
    WaitForBytes();
  }

  void CloseSocket() {
    beast::error_code ignored;
    socket_.close(ignored);
  }

  void OnHandshake(beast::error_code ec) {
    if (ec) return;  // scanners and broken clients; not worth a log line each
    parser_.emplace();
    parser_->header_limit(kRequestHeaderLimit);
    parser_->body_limit(kRequestBodyLimit);
    http::async_read(*tls_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code e, size_t) { self->OnRead(e); });
  }

  void OnRead(beast::error_code ec) {
    const RequestRead limit = ec == http::error::body_limit     ? RequestRead::kBodyTooLarge
                              : ec == http::error::header_limit ? RequestRead::kHeaderTooLarge
                                                                : RequestRead::kComplete;
    if (const auto answer = AnswerForLimit(limit)) {
      return Respond(11, static_cast<http::status>(answer->status), "text/plain", std::string(answer->text), false,
                     true);
    }
    if (ec) return;
    ++server_.Counters().httpRequests;
    http::request<http::string_body> req = parser_->release();
    const unsigned version = req.version();
    const Target target = SplitTarget(std::string_view(req.target().data(), req.target().size()));
    std::string path(target.path);
    std::string_view query = target.query;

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
      upgraded_ = true;
      PendingDone();
      SSL_up_ref(ssl);
      beast::tcp_stream stream(beast::get_lowest_layer(*tls_).release_socket());
      tls_.reset();
      auto ws = std::make_shared<WsSession>(TlsSocket(std::move(stream), ssl), std::move(slot_), server_,
                                            server_.NextId(), role == "host" ? Role::kHost : Role::kViewer, id,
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
    if (const StaticFiles* www = server_.Www();
        www && (req.method() == http::verb::get || req.method() == http::verb::head)) {
      return ServeStatic(*www, req);
    }
    Respond(version, http::status::not_found, "text/plain", "not found\n");
  }

  void ServeStatic(const StaticFiles& www, const http::request<http::string_body>& req) {
    const bool head = req.method() == http::verb::head;
    StaticFile file = www.Lookup(std::string_view(req.target().data(), req.target().size()));
    if (file.status == 200) return SendStaticFile(shared_from_this(), *tls_, req.version(), head, std::move(file));
    const bool bad = file.status == 400;
    Respond(req.version(), bad ? http::status::bad_request : http::status::not_found, "text/plain",
            head ? "" : bad ? "bad request\n" : "not found\n");
  }

  void Register(const http::request<http::string_body>& req) {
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
    SecureWipe(identity->secret);
    Respond(req.version(), http::status::ok, "application/json", std::move(text), /*secret=*/true);
  }

  // `linger`: the request was not read to its end (a limit was hit).
  void Respond(unsigned version, http::status status, const char* type, std::string body, bool secret = false,
               bool linger = false) {
    auto res = std::make_shared<http::response<http::string_body>>(status, version);
    res->set(http::field::server, "morvanta-server");
    res->set(http::field::content_type, type);
    if (secret) res->set(http::field::cache_control, "no-store");
    res->keep_alive(false);
    res->body() = std::move(body);
    res->prepare_payload();
    beast::get_lowest_layer(*tls_).expires_after(kHttpTimeout);
    http::async_write(*tls_, *res, [self = shared_from_this(), res, secret, linger](beast::error_code ec, size_t) {
      if (secret) SecureWipe(res->body());
      if (ec) return;
      if (linger) return self->Linger();
      beast::get_lowest_layer(*self->tls_).expires_after(std::chrono::seconds(2));
      self->tls_->async_shutdown([self](beast::error_code) {});
    });
  }

  void Linger() {
    auto& stream = beast::get_lowest_layer(*tls_);
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.expires_after(kLingerTime);
    lingerBuffer_.resize(16384);
    DrainSome();
  }
  void DrainSome() {
    beast::get_lowest_layer(*tls_).async_read_some(
        net::buffer(lingerBuffer_), [self = shared_from_this()](beast::error_code ec, size_t n) {
          self->lingered_ += n;
          if (!ec && self->lingered_ < kLingerBytes) self->DrainSome();
        });
  }

  // The connection no longer waits for its upgrade (upgraded, answered or gone).
  void PendingDone() {
    if (!pendingId_) return;
    std::lock_guard<std::mutex> lock(book_->mutex);
    book_->pending.Remove(pendingId_);
    pendingId_ = 0;
  }

  tcp::socket socket_;  // until the first bytes arrive
  std::optional<TlsStream> tls_;
  std::shared_ptr<ConnectionBook> book_;
  ConnectionSlot slot_;
  Server& server_;
  std::string addr_;
  PendingConnections::Id pendingId_ = 0;
  bool upgraded_ = false;
  bool proxyHeaderRead_ = false;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::vector<char> lingerBuffer_;
  size_t lingered_ = 0;
};

// ---------------------------------------------------------------------------
// GET /metrics in plain HTTP on the metrics address; nothing else.
class MetricsSession : public std::enable_shared_from_this<MetricsSession> {
 public:
  MetricsSession(tcp::socket&& socket, Server& server)
      : stream_(std::move(socket)), server_(server), slot_(server.Book(), true) {}

  void Run() {
    stream_.expires_after(kHttpTimeout);
    parser_.header_limit(kRequestHeaderLimit);
    parser_.body_limit(kMetricsBodyLimit);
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
      http::async_write(self->stream_, *res, [self, res](beast::error_code, size_t) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      });
    });
  }

 private:
  beast::tcp_stream stream_;
  Server& server_;
  ConnectionSlot slot_;
  beast::flat_buffer buffer_;
  http::request_parser<http::empty_body> parser_;
};

// ---------------------------------------------------------------------------
void WsSession::Start(http::request<http::string_body> req) {
  const ServerOptions& o = server_.Options();
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(10);
  // An idle socket is pinged after one interval and closed when nothing
  // (the pong included) arrives within the next.
  t.idle_timeout = std::chrono::seconds(2 * o.pingIntervalSeconds);
  t.keep_alive_pings = true;
  ws_.set_option(t);
  ws_.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "morvanta-server"); }));
  ws_.read_message_max(kMessageLimit);  // raised after the first message (hello)
  ws_.auto_fragment(false);
  // The write buffer serves fragmenting and compression only, which a
  // server socket here does not do: keep it at Beast's floor.
  ws_.write_buffer_bytes(64);
  // Pings and pongs cost the server as much as messages: they count alike.
  ws_.control_callback([this](websocket::frame_type, beast::string_view) {
    if (opened_ && !finished_) server_.WsMessage(id_, Incoming::kControl, {});
  });
  ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) { self->OnAccept(ec); });
}

void WsSession::OnAccept(beast::error_code ec) {
  if (ec) return;
  opened_ = true;
  server_.WsOpened(shared_from_this(), id_, role_, target_, addr_);
  Log(std::string("[server] conn ") + std::to_string(id_) + " open: " + (role_ == Role::kHost ? "host" : "viewer") +
      " socket for " + target_ + " from " + addr_);
  DoRead();
}

void WsSession::DoRead() {
  ws_.async_read_some(buffer_, kReadChunk,
                      [self = shared_from_this()](beast::error_code ec, size_t n) { self->OnRead(ec, n); });
}

void WsSession::OnRead(beast::error_code ec, size_t n) {
  if (ec) return Finish();
  const size_t limit = kMessageLimit;
  messageBytes_ += n;
  if (ws_.got_binary() || messageBytes_ > limit) {
    // Content that will be dropped is not kept.
    if (messageBytes_ > limit) discarding_ = true;
    buffer_.consume(buffer_.size());
  }
  if (ws_.is_message_done()) {
    Incoming kind = discarding_ ? Incoming::kOversized : ws_.got_binary() ? Incoming::kBinary : Incoming::kText;
    auto data = buffer_.data();
    std::string_view text(static_cast<const char*>(data.data()), kind == Incoming::kText ? data.size() : 0);
    server_.WsMessage(id_, kind, text);
    buffer_.consume(buffer_.size());
    if (buffer_.capacity() > kReadChunk * 2) buffer_.shrink_to_fit();  // after a large message
    messageBytes_ = 0;
    discarding_ = false;
    if (!firstMessageDone_) {
      firstMessageDone_ = true;
      ws_.read_message_max(kHardMessageCap);
    }
  }
  if (aborted_) return Finish();
  DoRead();
}

void WsSession::Enqueue(std::shared_ptr<const std::string> text) {
  if (closeRequested_ || aborted_ || finished_) return;
  if (queuedBytes_ + text->size() > static_cast<size_t>(server_.Options().sendQueueLimit)) {
    ++server_.Counters().slowDisconnects;
    Log("[server] conn " + std::to_string(id_) + " dropped: send queue full (client too slow)");
    return Abort();
  }
  queuedBytes_ += text->size();
  queue_.push_back(std::move(text));
  if (!writing_) DoWrite();
}

void WsSession::DoWrite() {
  writing_ = true;
  ws_.text(true);
  ws_.async_write(net::buffer(*queue_.front()),
                  [self = shared_from_this()](beast::error_code ec, size_t n) { self->OnWrite(ec, n); });
}

void WsSession::OnWrite(beast::error_code ec, size_t) {
  writing_ = false;
  if (ec) return Abort();
  queuedBytes_ -= queue_.front()->size();
  queue_.pop_front();
  if (aborted_) return;
  if (!queue_.empty()) return DoWrite();
  if (closeRequested_) DoClose();
}

void WsSession::CloseWith(uint16_t code, std::string reason) {
  if (closeRequested_ || aborted_ || finished_) return;
  closeRequested_ = true;
  closeReason_.code = code;
  closeReason_.reason = reason;
  if (!writing_) DoClose();
}

void WsSession::DoClose() {
  if (closeStarted_ || aborted_) return;
  closeStarted_ = true;
  ws_.async_close(closeReason_, [self = shared_from_this()](beast::error_code ec) {
    if (ec) self->Abort();
  });
}

void WsSession::Abort() {
  if (aborted_) return;
  aborted_ = true;
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws_).close();
}

void WsSession::Finish() {
  if (finished_) return;
  finished_ = true;
  if (opened_) server_.WsClosed(id_);
  if (!aborted_) {
    aborted_ = true;
    beast::get_lowest_layer(ws_).close();
  }
}

// ---------------------------------------------------------------------------
bool Server::Init(std::string& error) {
  // Every socket is a descriptor: take everything the hard limit allows.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  // Refuse sockets before the descriptors run out, not by failing accept.
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY &&
      lim.rlim_cur < static_cast<rlim_t>(maxConnections_) + kReservedDescriptors) {
    maxConnections_ = static_cast<int>(std::max<rlim_t>(lim.rlim_cur, 2 * kReservedDescriptors) - kReservedDescriptors);
    Log("[server] --max-connections lowered to " + std::to_string(maxConnections_) + " (descriptor limit " +
        std::to_string(lim.rlim_cur) + ")");
  }
  std::signal(SIGPIPE, SIG_IGN);

  beast::error_code ec;
  tls_.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  // Idle sockets are the common case: let OpenSSL free its record buffers
  // between reads and writes (tens of kB per connection otherwise).
  SSL_CTX_set_mode(tls_.native_handle(), SSL_MODE_RELEASE_BUFFERS);
  tls_.use_certificate_chain_file(options_.certFile, ec);
  if (ec) {
    error = "cannot load certificate " + options_.certFile + ": " + ec.message();
    return false;
  }
  tls_.use_private_key_file(options_.keyFile, ssl::context::pem, ec);
  if (ec) {
    error = "cannot load key " + options_.keyFile + ": " + ec.message();
    return false;
  }
  if (!options_.ocspResponseFile.empty()) {
    if (!ocsp_.Load(options_.ocspResponseFile, error)) return false;
    ocsp_.Install(tls_.native_handle());
    reloadSignal_.add(SIGHUP, ec);
  }

  registry_ = Registry::Open(options_.dbFile, error);
  if (!registry_) return false;
  // The URL may carry a password: only the kind of store is logged.
  Log(IsPostgresAddress(options_.dbFile) ? "[server] identities in PostgreSQL" : "[server] identities in SQLite");
  if (!options_.wwwDir.empty()) {
    www_ = StaticFiles::Open(options_.wwwDir, error);
    if (!www_) return false;
    Log("[server] serving files from " + www_->root());
  }

  HubLimits limits;
  limits.helloTimeoutMs = options_.helloTimeoutSeconds * 1000LL;
  limits.floodLimit = options_.floodLimit;
  limits.wrongPasswordLimit = options_.wrongPasswordLimit;
  limits.networkWrongPasswordLimit = options_.networkWrongPasswordLimit;
  limits.hostWrongPasswordLimit = options_.hostWrongPasswordLimit;
  limits.wrongPasswordBlockMs = options_.wrongPasswordBlockSeconds * 1000LL;
  limits.pairingTimeoutMs = options_.pairingTimeoutSeconds * 1000LL;
  IceConfig ice;
  ice.stunUrls = options_.stunUrls;
  ice.turnUrls = options_.turnUrls;
  ice.filesStunUrls = options_.filesStunUrls;
  ice.filesTurnUrls = options_.filesTurnUrls;
  ice.turnSecret = options_.turnSecret;
  ice.turnTtlSeconds = options_.turnTtlSeconds;
  limits.presenceRefreshMs = options_.pingIntervalSeconds * 1000LL;
  instance_ = options_.instance;
  if (instance_.empty()) {
    std::array<uint8_t, 4> bytes{};
    RandomBytes(bytes);
    instance_ = "i-" + ToHex(bytes);
  }
  if (!options_.redisUrl.empty()) {
    RedisAddress address;
    if (!ParseRedisUrl(options_.redisUrl, address, error)) return false;
    RedisTimings timings;
    timings.windowMs = limits.wrongPasswordBlockMs;
    timings.presenceTtlMs = 3 * limits.presenceRefreshMs;
    timings.instanceTtlMs = 3 * limits.heartbeatMs;
    timings.trustSeconds = limits.trustedPartnerSeconds;
    redis_ = RedisHubStore::Connect(address, instance_, timings, error);
    if (!redis_) return false;
    redis_->Heartbeat();
    Log("[server] instance " + instance_ + ": presence, routing and counters in Redis at " + address.host + ":" +
        std::to_string(address.port));
  }
  Registry* store = registry_.get();
  hub_ = std::make_unique<Hub>(
      limits, std::move(ice),
      [store](std::string_view id, std::string_view secret, int64_t& created) {
        return store->Verify(id, secret, &created);
      },
      [](std::string_view line) { Log(line); }, redis_);
  if (redis_ && !redis_->StartListening([this](std::string text) { RemoteMessage(text); }, error)) return false;

  net::ip::address address = net::ip::make_address(options_.listenAddress, ec);
  if (ec) {
    error = "bad listen address " + options_.listenAddress;
    return false;
  }
  tcp::endpoint endpoint(address, options_.listenPort);
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    error = "cannot listen on " + EndpointText(endpoint) + ": " + ec.message();
    return false;
  }
  return ListenMetrics(error);
}

bool Server::ListenMetrics(std::string& error) {
  if (options_.metricsAddress.empty()) return true;
  beast::error_code ec;
  net::ip::address address = net::ip::make_address(options_.metricsAddress, ec);
  if (ec) {
    error = "bad metrics address " + options_.metricsAddress;
    return false;
  }
  tcp::endpoint endpoint(address, options_.metricsPort);
  metricsAcceptor_.open(endpoint.protocol(), ec);
  if (!ec) metricsAcceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) metricsAcceptor_.bind(endpoint, ec);
  if (!ec) metricsAcceptor_.listen(16, ec);
  if (ec) {
    std::string text = "cannot listen on " + EndpointText(endpoint) + " for /metrics: " + ec.message();
    beast::error_code ignored;
    metricsAcceptor_.close(ignored);
    // The default address may be taken by another instance; that costs only the metrics.
    if (!options_.metricsListenGiven) {
      Log("[server] " + text + "; /metrics is off");
      return true;
    }
    error = text;
    return false;
  }
  return true;
}

void Server::DoAcceptMetrics() {
  metricsAcceptor_.async_accept(net::make_strand(ioc_), [this](beast::error_code ec, tcp::socket socket) {
    if (stopping_ || ec == net::error::operation_aborted) return;
    if (!ec) {
      if (book_->metricsSockets.load() < kMetricsConnections) {
        std::make_shared<MetricsSession>(std::move(socket), *this)->Run();
      }
    }
    DoAcceptMetrics();
  });
}

int Server::Run() {
  signals_.async_wait([this](beast::error_code ec, int sig) {
    if (ec) return;
    Log("[server] signal " + std::to_string(sig) + ": stopping");
    Stop();
  });
  if (!options_.ocspResponseFile.empty()) WaitForOcspReload();
  DoAccept();
  ScheduleTick();
  if (metricsAcceptor_.is_open()) {
    DoAcceptMetrics();
    Log("metrics on " + EndpointText(metricsAcceptor_.local_endpoint()));
  }
  Log("listening on " + EndpointText(acceptor_.local_endpoint()));
  std::vector<std::thread> workers;
  for (int i = 1; i < options_.threads; ++i) workers.emplace_back([this] { ioc_.run(); });
  ioc_.run();
  for (auto& t : workers) t.join();
  Log("[server] stopped");
  return 0;
}

void Server::WaitForOcspReload() {
  reloadSignal_.async_wait([this](beast::error_code ec, int) {
    if (ec || stopping_) return;
    std::string error;
    if (ocsp_.Load(options_.ocspResponseFile, error)) {
      Log("[server] OCSP response reloaded from " + options_.ocspResponseFile);
    } else {
      Log("[server] " + error + "; keeping the previous response");
    }
    WaitForOcspReload();
  });
}

void Server::DoAccept() {
  acceptor_.async_accept(net::make_strand(ioc_),
                         [this](beast::error_code ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
}

void Server::OnAccept(beast::error_code ec, tcp::socket socket) {
  if (stopping_) return;
  if (ec) {
    if (ec == net::error::operation_aborted) return;
    // Out of descriptors and the like: wait a little instead of spinning.
    Log("[server] accept failed: " + ec.message());
    auto timer = std::make_shared<net::steady_timer>(ioc_, std::chrono::milliseconds(100));
    timer->async_wait([this, timer](beast::error_code) {
      if (!stopping_) DoAccept();
    });
    return;
  }
  beast::error_code epErr;
  auto ep = socket.remote_endpoint(epErr);
  if (epErr) return DoAccept();
  std::string addr = AddressText(ep.address());
  std::vector<std::weak_ptr<HttpSession>> dropped;
  bool admitted = true;
  {
    std::lock_guard<std::mutex> lock(book_->mutex);
    // Every accepted socket counts; at the cap the slowest handshake gives way.
    if (book_->sockets.load() >= maxConnections_ && !book_->pending.DropOldest(dropped)) admitted = false;
  }
  if (!admitted) {
    ++net_.refusedOverCapacity;
    beast::error_code ignored;
    socket.close(ignored);
    DropSessions(dropped);
    return DoAccept();
  }
  auto session = std::make_shared<HttpSession>(std::move(socket), *this, addr);
  PendingConnections::Id id;
  {
    std::lock_guard<std::mutex> lock(book_->mutex);
    id = book_->pending.Add(session, NetworkKey(addr), MonoMs(), static_cast<size_t>(options_.maxPending),
                      static_cast<size_t>(options_.maxPendingPerNetwork), dropped);
  }
  net_.droppedPending += dropped.size();
  DropSessions(dropped);
  session->Run(id);
  DoAccept();
}

void Server::DropSessions(std::vector<std::weak_ptr<HttpSession>>& dropped) {
  for (auto& weak : dropped) {
    if (auto s = weak.lock()) s->Drop();
  }
  dropped.clear();
}

void Server::SweepPending() {
  std::vector<std::weak_ptr<HttpSession>> dropped;
  {
    std::lock_guard<std::mutex> lock(book_->mutex);
    book_->pending.DropOlderThan(MonoMs() - options_.handshakeTimeoutSeconds * 1000LL, dropped);
  }
  net_.pendingTimeouts += dropped.size();
  DropSessions(dropped);
}

void Server::TrimMemory() {
  // After many sockets have gone, hand the freed heap back to the system:
  // a burst of connections must not leave the server at its peak size.
  int64_t now = MonoMs();
  uint64_t closed = book_->closed.load();
  if (now - lastTrimMs_ < 2000 || closed - closedAtLastTrim_ < 256) return;
  lastTrimMs_ = now;
  closedAtLastTrim_ = closed;
  malloc_trim(0);
}

void Server::ScheduleTick() {
  tickTimer_.expires_after(std::chrono::milliseconds(200));
  tickTimer_.async_wait([this](beast::error_code ec) {
    if (ec || stopping_) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::vector<HubAction> actions;
      hub_->Tick(Now(), actions);
      Dispatch(actions);
    }
    SweepPending();
    TrimMemory();
    ScheduleTick();
  });
}

void Server::WsOpened(const std::shared_ptr<WsSession>& s, ConnId id, Role role, const std::string& target,
                      const std::string& addr) {
  std::lock_guard<std::mutex> lock(mutex_);
  sessions_[id] = s;
  hub_->Open(id, role, target, Now(), NetworkKey(addr));
  if (stopping_) net::post(s->Executor(), [s] { s->CloseWith(1001, "server shutting down"); });
}

void Server::WsMessage(ConnId id, Incoming kind, std::string_view text) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<HubAction> actions;
  hub_->Receive(id, kind, text, Now(), actions);
  Dispatch(actions);
}

void Server::RemoteMessage(std::string_view text) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<HubAction> actions;
  hub_->Remote(text, Now(), actions);
  Dispatch(actions);
}

void Server::WsClosed(ConnId id) {
  std::lock_guard<std::mutex> lock(mutex_);
  sessions_.erase(id);
  std::vector<HubAction> actions;
  hub_->Closed(id, Now(), actions);
  Dispatch(actions);
  Log("[server] conn " + std::to_string(id) + " closed");
}

void Server::Dispatch(std::vector<HubAction>& actions) {
  // Posting under the mutex keeps every socket's messages in the hub's order.
  for (auto& a : actions) {
    auto it = sessions_.find(a.conn);
    if (it == sessions_.end()) continue;
    auto s = it->second.lock();
    if (!s) continue;
    if (a.kind == HubAction::Kind::kSend) {
      auto text = std::make_shared<const std::string>(std::move(a.text));
      net::post(s->Executor(), [s, text] { s->Enqueue(text); });
    } else {
      net::post(s->Executor(), [s, code = a.code, reason = std::move(a.text)] { s->CloseWith(code, reason); });
    }
  }
}

std::string Server::MetricsText() {
  std::lock_guard<std::mutex> lock(mutex_);
  ConnectionGauges g;
  g.hosts = hub_->HostCount();
  g.viewers = hub_->ViewerCount();
  g.total = hub_->ConnectionCount();
  g.routedViewers = hub_->ProxyCount();
  g.instance = instance_;
  g.sockets = static_cast<uint64_t>(std::max(0, book_->sockets.load()));
  {
    std::lock_guard<std::mutex> pendingLock(book_->mutex);
    g.pending = book_->pending.Size();
  }
  return RenderMetrics(hub_->Counters(), g, net_);
}

void Server::Stop() {
  if (stopping_.exchange(true)) return;
  beast::error_code ignored;
  acceptor_.close(ignored);
  metricsAcceptor_.close(ignored);
  tickTimer_.cancel();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [id, weak] : sessions_) {
      if (auto s = weak.lock()) net::post(s->Executor(), [s] { s->CloseWith(1001, "server shutting down"); });
    }
  }
  // Wait for the close handshakes, but not for ever.
  stopDeadline_ = std::chrono::steady_clock::now() + kStopGrace;
  PollStop();
}

void Server::PollStop() {
  bool empty;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    empty = sessions_.empty();
  }
  if (empty || std::chrono::steady_clock::now() >= stopDeadline_) {
    ioc_.stop();
    return;
  }
  stopTimer_.expires_after(std::chrono::milliseconds(50));
  stopTimer_.async_wait([this](beast::error_code ec) {
    if (!ec) PollStop();
  });
}

}  // namespace

int RunServer(const ServerOptions& options) {
  Server server(options);
  std::string error;
  if (!server.Init(error)) {
    Log("[server] " + error);
    return 1;
  }
  return server.Run();
}

}  // namespace morvanta::server
