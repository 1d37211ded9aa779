#pragma once
// The server: its TLS context, its stores and hub, the accept loops of its
// two addresses, and what its sessions ask of it (limits, counters, the hub).
// The sessions are in http_session, ws_session and metrics_session.
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/address_key.h"
#include "server/connection_book.h"
#include "server/hub.h"
#include "server/metrics.h"
#include "server/net_types.h"
#include "server/ocsp_staple.h"
#include "server/server_options.h"
#include "server/rate_limiter.h"
#include "server/redis_store.h"
#include "server/registry.h"
#include "server/static_files.h"

namespace morvanta::server {

class WsSession;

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
  static void DropSessions(PendingConnections::Dropped& dropped);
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

}  // namespace morvanta::server
