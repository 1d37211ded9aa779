/*
 * Runs the server's network side around the Hub. Init raises the descriptor limit and sets up TLS,
 * the identity registry and optional static files. It then sets the hub's limits, ICE settings and
 * optional Redis store, and opens the listening sockets. Run starts the accept loops, the 200 ms
 * tick and the worker threads. Every hub call (open, message, remote message, close, tick) runs
 * under mutex_, and Dispatch turns the returned actions into posts on each session's executor.
 * Stop closes the acceptors, asks each session to close and polls until they are gone or the grace
 * period ends.
 */
#include "server/net_server.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "core/crypto.h"
#include "core/hex.h"
#include "core/log.h"
#include "server/http_session.h"
#include "server/metrics_session.h"
#include "server/proxy_protocol.h"
#include "server/server.h"
#include "server/server_limits.h"
#include "server/ws_session.h"

namespace morvanta::server {
namespace {

std::string EndpointText(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

bool Server::Init(std::string& error) {
  // Every socket is a descriptor: take everything the hard limit allows.
  rlimit lim{};
  // Only the soft limit is raised and a setrlimit failure is ignored. The check below reads
  // whatever limit is then in effect.
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  // Refuse sockets before the descriptors run out, not by failing accept.
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    // ConnectionCap gets no value when the limit is unlimited. When its result differs, it
    // replaces the configured maximum and the change is logged.
    const int cap = ConnectionCap(maxConnections_, lim.rlim_cur == RLIM_INFINITY
                                                       ? std::nullopt
                                                       : std::optional<uint64_t>(lim.rlim_cur));
    if (cap != maxConnections_) {
      maxConnections_ = cap;
      Log("[server] --max-connections lowered to " + std::to_string(maxConnections_) + " (descriptor limit " +
          std::to_string(lim.rlim_cur) + ")");
    }
  }
  // Writing to a peer that has gone would otherwise raise SIGPIPE and end the process. With the
  // signal ignored, the write fails with an error instead.
  std::signal(SIGPIPE, SIG_IGN);

  beast::error_code ec;
  // With SSLv2, SSLv3, TLS 1.0 and 1.1 switched off, only TLS 1.2 and later remain.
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
  // OCSP stapling is optional. When it is configured, a failed first load aborts start, and SIGHUP
  // is registered so WaitForOcspReload can reload the response later.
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

  // Only some hub limits come from the options. Message size, flood period, young-identity and
  // trust times, the replace delay and the heartbeat keep HubLimits' defaults.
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
  // Redis keeps presence for three refresh periods and instances for three heartbeats. A 20 s
  // interval gives a 60 s presence TTL, and the 2000 ms heartbeat gives 6000 ms.
  limits.presenceRefreshMs = options_.pingIntervalSeconds * 1000LL;
  instance_ = options_.instance;
  // Without a configured name, each start picks a random one: "i-" followed by the hex of 4 random
  // bytes.
  if (instance_.empty()) {
    std::array<uint8_t, 4> bytes{};
    RandomBytes(bytes);
    instance_ = "i-" + ToHex(bytes);
  }
  // Without a Redis URL, redis_ stays null and the hub gets no store, so it keeps its shared state
  // in memory as a single instance.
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
    // This marks the instance alive at once instead of waiting for the hub's first heartbeat.
    redis_->Heartbeat();
    Log("[server] instance " + instance_ + ": presence, routing and counters in Redis at " + address.host + ":" +
        std::to_string(address.port));
  }
  Registry* store = registry_.get();
  hub_ = std::make_unique<Hub>(
      limits, std::move(ice),
      [store](std::string_view id, std::string_view secret, int64_t& created) {
        // Verify fills `created` with the identity's registration time, which the hub needs to
        // judge young identities.
        return store->Verify(id, secret, &created);
      },
      [](std::string_view line) { Log(line); }, redis_);
  // Listening starts only after hub_ exists, since every received text goes straight to
  // RemoteMessage and the hub.
  if (redis_ && !redis_->StartListening([this](std::string text) { RemoteMessage(text); }, error)) return false;

  net::ip::address address = net::ip::make_address(options_.listenAddress, ec);
  if (ec) {
    error = "bad listen address " + options_.listenAddress;
    return false;
  }
  tcp::endpoint endpoint(address, options_.listenPort);
  acceptor_.open(endpoint.protocol(), ec);
  // reuse_address lets a restart bind the port while old connections linger in TIME_WAIT.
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
    // Stopping or a closed acceptor ends the loop. Any other accept error is skipped and accepting
    // goes on.
    if (stopping_ || ec == net::error::operation_aborted) return;
    if (!ec) {
      // Beyond kMetricsConnections open metrics sockets, a new socket is not served; it closes
      // when it goes out of scope.
      if (book_->metricsSockets.load() < kMetricsConnections) {
        std::make_shared<MetricsSession>(std::move(socket), *this)->Run();
      }
    }
    DoAcceptMetrics();
  });
}

int Server::Run() {
  // A delivered signal starts the graceful stop.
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
  // The calling thread runs the io_context too, so options_.threads of 4 gives three workers plus
  // this one. run() returns after Stop's ioc_.stop().
  for (int i = 1; i < options_.threads; ++i) workers.emplace_back([this] { ioc_.run(); });
  ioc_.run();
  for (auto& t : workers) t.join();
  Log("[server] stopped");
  return 0;
}

void Server::WaitForOcspReload() {
  // Each SIGHUP reloads the OCSP file and re-arms the wait, until the server is stopping.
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
  // Each accepted socket gets its own strand, so its handlers never run concurrently on the worker
  // threads.
  acceptor_.async_accept(net::make_strand(ioc_),
                         [this](beast::error_code ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
}

void Server::OnAccept(beast::error_code ec, tcp::socket socket) {
  if (stopping_) return;
  if (ec) {
    if (ec == net::error::operation_aborted) return;
    // Out of descriptors and the like: wait a little instead of spinning.
    Log("[server] accept failed: " + ec.message());
    // The timer keeps itself alive through its own capture until it fires.
    auto timer = std::make_shared<net::steady_timer>(ioc_, std::chrono::milliseconds(100));
    timer->async_wait([this, timer](beast::error_code) {
      if (!stopping_) DoAccept();
    });
    return;
  }
  beast::error_code epErr;
  auto ep = socket.remote_endpoint(epErr);
  // A socket whose peer address cannot be read is dropped by going out of scope. Every path of
  // OnAccept except stopping and abort re-arms DoAccept.
  if (epErr) return DoAccept();
  std::string addr = AddressText(ep.address());
  PendingConnections::Dropped dropped;
  bool admitted = true;
  {
    // At the cap, a new socket is admitted only if the oldest pending handshake can be dropped.
    // With none pending, the new socket is refused.
    std::lock_guard<std::mutex> lock(book_->mutex);
    // Every accepted socket counts; at the cap the slowest handshake gives way.
    if (book_->sockets.load() >= maxConnections_ && !book_->pending.DropOldest(dropped)) admitted = false;
  }
  if (!admitted) {
    ++net_.refusedOverCapacity;
    beast::error_code ignored;
    socket.close(ignored);
    // The sessions collected under the lock are dropped only after it is released.
    DropSessions(dropped);
    return DoAccept();
  }
  auto session = std::make_shared<HttpSession>(std::move(socket), *this, addr);
  PendingConnections::Id id;
  {
    std::lock_guard<std::mutex> lock(book_->mutex);
    // Add may also evict others to keep within maxPending and maxPendingPerNetwork (keyed by
    // NetworkKey of the address). Those are counted and dropped outside the lock.
    id = book_->pending.Add(session, NetworkKey(addr), MonoMs(), static_cast<size_t>(options_.maxPending),
                      static_cast<size_t>(options_.maxPendingPerNetwork), dropped);
  }
  net_.droppedPending += dropped.size();
  DropSessions(dropped);
  session->Run(id);
  DoAccept();
}

void Server::DropSessions(PendingConnections::Dropped& dropped) {
  for (auto& weak : dropped) {
    // Sessions that have already ended are skipped by the weak pointer.
    if (auto s = weak.lock()) s->Drop();
  }
  dropped.clear();
}

void Server::SweepPending() {
  PendingConnections::Dropped dropped;
  {
    std::lock_guard<std::mutex> lock(book_->mutex);
    // With a 10 s handshake timeout, sockets still before the upgrade after 10 s are dropped and
    // counted.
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
  // Trims at most every 2 s and only after 256 more sockets have closed. 300 closes within 1 s
  // therefore wait until the 2 s have passed.
  if (now - lastTrimMs_ < 2000 || closed - closedAtLastTrim_ < 256) return;
  lastTrimMs_ = now;
  closedAtLastTrim_ = closed;
  malloc_trim(0);
}

void Server::ScheduleTick() {
  // 200 ms lies within the 100-500 ms interval the hub's Tick asks for.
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
  // The session is registered first so that any later action for this id can reach it.
  sessions_[id] = s;
  hub_->Open(id, role, target, Now(), NetworkKey(addr));
  // A socket opened after Stop's close loop is not among the sessions that loop saw, so it is
  // closed here.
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
  // The session is removed before the hub's Closed, so actions for this id are skipped in Dispatch
  // while those for its partner still go out.
  sessions_.erase(id);
  std::vector<HubAction> actions;
  hub_->Closed(id, Now(), actions);
  Dispatch(actions);
  Log("[server] conn " + std::to_string(id) + " closed");
}

void Server::Dispatch(std::vector<HubAction>& actions) {
  // Posting under the mutex keeps every socket's messages in the hub's order.
  for (auto& a : actions) {
    // Actions for ids without a live session, closed or never registered, are skipped.
    auto it = sessions_.find(a.conn);
    if (it == sessions_.end()) continue;
    auto s = it->second.lock();
    if (!s) continue;
    if (a.kind == HubAction::Kind::Send) {
      // The text is moved into a shared immutable string so the posted handler owns it without a
      // copy.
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
  // The book's socket count is read as signed and clamped at 0 before it becomes the unsigned
  // gauge.
  g.sockets = static_cast<uint64_t>(std::max(0, book_->sockets.load()));
  {
    // This is the only place in the file that nests the two locks, and it always takes mutex_
    // first.
    std::lock_guard<std::mutex> pendingLock(book_->mutex);
    g.pending = book_->pending.Size();
  }
  return RenderMetrics(hub_->Counters(), g, net_);
}

void Server::Stop() {
  // exchange lets only the first caller through, even when a signal and another caller race.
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
  // ioc_.stop() makes every run() call return, so Run can join the workers and finish.
  if (empty || std::chrono::steady_clock::now() >= stopDeadline_) {
    ioc_.stop();
    return;
  }
  stopTimer_.expires_after(std::chrono::milliseconds(50));
  stopTimer_.async_wait([this](beast::error_code ec) {
    if (!ec) PollStop();
  });
}

int RunServer(const ServerOptions& options) {
  Server server(options);
  std::string error;
  // An initialisation failure is logged and gives exit code 1, distinct from the 2 that main
  // returns for bad options.
  if (!server.Init(error)) {
    Log("[server] " + error);
    return 1;
  }
  return server.Run();
}

}  // namespace morvanta::server
