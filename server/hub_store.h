#pragma once
// The part of the hub's state that several server instances share: which
// instance holds a host's socket, messages from one instance to another, the
// wrong-password counts and the partners a host trusts. One instance alone
// keeps it in memory (LocalHubStore); instances behind a load balancer keep it
// in Redis (redis_store.h). The hub calls it while its callers serialise it;
// implementations are thread-safe on their own.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/windowed_counts.h"

namespace morvanta::server {

struct HubTime {
  int64_t monoMs = 0;   // monotonic clock, for deadlines
  int64_t unixSec = 0;  // wall clock, for TURN credential expiry
};

class HubStore {
 public:
  virtual ~HubStore() = default;

  // The name of this instance; messages for it arrive on its own channel.
  virtual const std::string& Instance() const = 0;

  // Presence. ClaimHost records this instance as the holder of host `id` and
  // returns the previous holder (empty when none). ReleaseHost forgets the
  // entry only while this instance still holds it. HostInstance is the holder
  // of `id`, empty when none is known or the holder has stopped answering.
  virtual std::string ClaimHost(const std::string& id) = 0;
  virtual void ReleaseHost(const std::string& id) = 0;
  virtual std::string HostInstance(const std::string& id) = 0;
  // Keeps the entries of hosts still held here (they expire otherwise), and
  // this instance known as alive.
  virtual void RefreshHosts(const std::vector<std::string>& ids) = 0;
  virtual void Heartbeat() = 0;
  virtual bool InstanceAlive(const std::string& instance) = 0;

  // A message for another instance; messages to one instance arrive in the
  // order they were published.
  virtual void Publish(const std::string& instance, const std::string& text) = 0;

  // Weighted events per key over the wrong-password window.
  virtual void AddEvent(const std::string& key, int weight, HubTime now) = 0;
  virtual int Sum(const std::string& key, HubTime now) = 0;
  virtual int64_t MsUntilBelow(const std::string& key, int limit, HubTime now) = 0;

  // Viewers a host accepted, with the time of their last accept.
  virtual bool IsTrusted(const std::string& viewer, const std::string& host, int64_t nowUnix,
                         int64_t trustSeconds) = 0;
  virtual void Trust(const std::string& viewer, const std::string& host, int64_t nowUnix) = 0;
};

// One instance alone: no other instance exists, so presence and messages are
// empty; counters and trust live in memory. Not thread-safe (the hub's
// callers serialise it).
class LocalHubStore : public HubStore {
 public:
  explicit LocalHubStore(int64_t windowMs, std::string instance = "local")
      : instance_(std::move(instance)), counts_(windowMs) {}

  const std::string& Instance() const override { return instance_; }
  std::string ClaimHost(const std::string&) override { return {}; }
  void ReleaseHost(const std::string&) override {}
  std::string HostInstance(const std::string&) override { return {}; }
  void RefreshHosts(const std::vector<std::string>&) override {}
  void Heartbeat() override {}
  bool InstanceAlive(const std::string& instance) override { return instance == instance_; }
  void Publish(const std::string&, const std::string&) override {}

  void AddEvent(const std::string& key, int weight, HubTime now) override { counts_.Add(key, weight, now.monoMs); }
  int Sum(const std::string& key, HubTime now) override { return counts_.Sum(key, now.monoMs); }
  int64_t MsUntilBelow(const std::string& key, int limit, HubTime now) override {
    return counts_.MsUntilBelow(key, limit, now.monoMs);
  }
  bool IsTrusted(const std::string& viewer, const std::string& host, int64_t nowUnix, int64_t trustSeconds) override;
  void Trust(const std::string& viewer, const std::string& host, int64_t nowUnix) override;

 private:
  std::string instance_;
  WindowedCounts counts_;
  // A few viewers per host, least recently accepted first.
  std::unordered_map<std::string, std::vector<std::pair<std::string, int64_t>>> trusted_;
};

// How many viewers a host trusts at most (the least recently accepted goes).
inline constexpr size_t kTrustedPerHost = 8;

}  // namespace morvanta::server
