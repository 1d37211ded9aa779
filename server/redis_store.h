#pragma once
// The hub's shared state in Redis, for several instances behind a load
// balancer:
//   mv:host:<id>      the instance holding host <id>'s socket (expires unless renewed)
//   mv:inst:<name>    set while instance <name> is alive (expires unless renewed)
//   mv:chan:<name>    the channel of instance <name> (publish/subscribe)
//   mv:wp:<key>       wrong-password events, a sorted set by time
//   mv:trust:<host>   viewers the host accepted, with the time
//   mv:rate:<key>     request counts per client for the rate limits
// Commands run synchronously on one connection under a mutex (loopback Redis
// answers in tens of microseconds); a broken connection is retried at most
// once a second, and in between calls fail at once, so a Redis outage slows
// nothing down. Messages of this instance's channel arrive on a thread of the
// store's own.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/hub_store.h"

struct redisContext;
struct redisReply;

namespace morvanta::server {

struct RedisAddress {
  std::string host = "127.0.0.1";
  uint16_t port = 6379;
  std::string password;  // never logged
  int db = 0;
};

// redis://[[user]:password@]host[:port][/db]. False (with `error`) otherwise.
bool ParseRedisUrl(std::string_view url, RedisAddress& out, std::string& error);

struct RedisTimings {
  int64_t windowMs = 300000;       // wrong-password window
  int64_t presenceTtlMs = 60000;   // a host entry lives this long unless renewed
  int64_t instanceTtlMs = 6000;    // an instance counts as gone this long after its last heartbeat
  int64_t trustSeconds = 30 * 86400;
};

class RedisHubStore : public HubStore {
 public:
  ~RedisHubStore() override;
  static std::unique_ptr<RedisHubStore> Connect(const RedisAddress& address, std::string instance,
                                                RedisTimings timings, std::string& error);

  // Subscribes to this instance's channel and hands every message to
  // `onMessage` on the store's own thread. False when the subscription fails.
  bool StartListening(std::function<void(std::string)> onMessage, std::string& error);
  void StopListening();

  // True when Redis answers and this instance's channel is subscribed.
  bool Healthy();
  // One request by `key` in a fixed window of `periodMs`; false above `capacity`.
  // Allows when Redis cannot be reached (the limit is a defence, not a gate).
  bool Allow(const std::string& key, int64_t capacity, int64_t periodMs);

  const std::string& Instance() const override { return instance_; }
  std::string ClaimHost(const std::string& id) override;
  void ReleaseHost(const std::string& id) override;
  std::string HostInstance(const std::string& id) override;
  void RefreshHosts(const std::vector<std::string>& ids) override;
  void Heartbeat() override;
  bool InstanceAlive(const std::string& instance) override;
  void Publish(const std::string& instance, const std::string& text) override;
  void AddEvent(const std::string& key, int weight, HubTime now) override;
  int Sum(const std::string& key, HubTime now) override;
  int64_t MsUntilBelow(const std::string& key, int limit, HubTime now) override;
  bool IsTrusted(const std::string& viewer, const std::string& host, int64_t nowUnix, int64_t trustSeconds) override;
  void Trust(const std::string& viewer, const std::string& host, int64_t nowUnix) override;

 private:
  struct ReplyFree {
    void operator()(redisReply* r) const;
  };
  struct ContextFree {
    void operator()(redisContext* c) const;
  };
  using Reply = std::unique_ptr<redisReply, ReplyFree>;
  using Context = std::unique_ptr<redisContext, ContextFree>;

  RedisHubStore(RedisAddress address, std::string instance, RedisTimings timings)
      : address_(std::move(address)), instance_(std::move(instance)), timings_(timings) {}
  Context Open(std::string& error);
  Reply Run(const std::vector<std::string>& args);
  // Sends every command at once and reads the replies; false on a failure.
  bool RunPipeline(const std::vector<std::vector<std::string>>& commands);
  bool EnsureLocked();
  // (time, weight) of the key's events in the window, oldest first.
  std::vector<std::pair<int64_t, int>> Events(const std::string& key, int64_t nowMs);
  void Listen();

  RedisAddress address_;
  std::string instance_;
  RedisTimings timings_;
  std::mutex mutex_;  // guards ctx_, retryAtMs_, seq_
  Context ctx_;
  int64_t retryAtMs_ = 0;
  uint64_t seq_ = 0;

  std::function<void(std::string)> onMessage_;
  std::thread listener_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> listenFd_{-1};
  std::atomic<bool> subscribed_{false};
  Context sub_;  // used by the listener thread only (and set up before it starts)
};

}  // namespace morvanta::server
