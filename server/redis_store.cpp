/*
 * Keeps the hub's shared state in Redis through hiredis. Short commands go through Run or
 * RunPipeline on one connection guarded by mutex_; after that connection breaks, EnsureLocked
 * reopens it at most once per kRetryMs. StartListening opens a second connection for this
 * instance's channel, and the Listen thread reads it and reconnects it when it drops. Each
 * HubStore method maps to a few commands or Lua scripts on the mv: keys. A failed command mostly
 * reads as absent, but as allowed for rate limits and as alive for instances. Healthy is false
 * until StartListening succeeds, and the destructor runs StopListening.
 */
#include "server/redis_store.h"

#include <hiredis/hiredis.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include "core/log.h"

namespace morvanta::server {
namespace {

constexpr const char kHostPrefix[] = "mv:host:";
constexpr const char kInstancePrefix[] = "mv:inst:";
constexpr const char kChannelPrefix[] = "mv:chan:";
constexpr const char kCountPrefix[] = "mv:wp:";
constexpr const char kTrustPrefix[] = "mv:trust:";
constexpr const char kRatePrefix[] = "mv:rate:";
// kRetryMs is the least gap, on the monotonic clock, between two reconnect attempts of the command
// connection. kRefreshBatch caps how many keys one refresh EVAL carries.
constexpr int64_t kRetryMs = 1000;
constexpr size_t kRefreshBatch = 500;

// Deletes KEYS[1] only while it holds ARGV[1].
constexpr const char kReleaseScript[] =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end return 0";
// Renews each of KEYS that still holds ARGV[1] for ARGV[2] ms.
constexpr const char kRefreshScript[] =
    "for _, k in ipairs(KEYS) do if redis.call('GET', k) == ARGV[1] then redis.call('PEXPIRE', k, ARGV[2]) end end "
    "return 0";

// Counts one request in KEYS[1]; the count starts its window of ARGV[1] ms
// with its first request (in one step, so no count is left without expiry).
constexpr const char kCountScript[] =
    "local n = redis.call('INCR', KEYS[1]) if n == 1 then redis.call('PEXPIRE', KEYS[1], ARGV[1]) end return n";
// Records viewer ARGV[1] accepted at ARGV[2] by host KEYS[1], keeps the
// ARGV[3] most recent, and lets the list expire after ARGV[4] s without accepts.
constexpr const char kTrustScript[] =
    "redis.call('HSET', KEYS[1], ARGV[1], ARGV[2]) "
    "while redis.call('HLEN', KEYS[1]) > tonumber(ARGV[3]) do "
    "  local all = redis.call('HGETALL', KEYS[1]) local oldest, at = nil, nil "
    "  for i = 1, #all, 2 do local t = tonumber(all[i + 1]) "
    "    if at == nil or t < at then oldest, at = all[i], t end end "
    "  redis.call('HDEL', KEYS[1], oldest) end "
    "redis.call('EXPIRE', KEYS[1], ARGV[4]) return 0";

// Instances share no monotonic clock; the shared counters use the wall clock.
int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
// Reconnect spacing uses the steady clock, so a wall clock jump neither blocks nor hurries
// retries.
int64_t MonoMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Accepts only when the whole text is a base-10 integer. Empty text, "12a" and " 12" all fail.
bool ToInt(std::string_view s, int64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Nil, integer, array and error replies give the empty string, so callers cannot tell an empty
// value from an absent one.
std::string ReplyText(const redisReply* r) {
  if (!r || (r->type != REDIS_REPLY_STRING && r->type != REDIS_REPLY_STATUS)) return {};
  return std::string(r->str, r->len);
}

}  // namespace

bool ParseRedisUrl(std::string_view url, RedisAddress& out, std::string& error) {
  constexpr std::string_view kScheme = "redis://";
  if (url.substr(0, kScheme.size()) != kScheme) {
    error = "the Redis address must start with redis://";
    return false;
  }
  std::string_view rest = url.substr(kScheme.size());
  RedisAddress a;
  // rfind makes the last '@' the separator, so a password may itself contain '@'. Any user name
  // before the first ':' is dropped, and text without ':' is taken whole as the password.
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view auth = rest.substr(0, at);
    size_t colon = auth.find(':');
    a.password = std::string(colon == std::string_view::npos ? auth : auth.substr(colon + 1));
    rest.remove_prefix(at + 1);
  }
  std::string_view hostPort = rest.substr(0, rest.find('/'));
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    int64_t db = 0;
    std::string_view dbText = rest.substr(slash + 1);
    // A trailing "/" with nothing after it keeps database 0. A database number must lie in
    // 0..1000.
    if (!dbText.empty() && (!ToInt(dbText, db) || db < 0 || db > 1000)) {
      error = "bad database number in the Redis address";
      return false;
    }
    a.db = static_cast<int>(db);
  }
  std::string_view host = hostPort;
  std::string_view portText;
  // A bracketed host allows colons inside an IPv6 address. Without brackets the last ':' starts
  // the port.
  if (!hostPort.empty() && hostPort.front() == '[') {  // [v6]:port
    size_t close = hostPort.find(']');
    if (close == std::string_view::npos) {
      error = "bad host in the Redis address";
      return false;
    }
    host = hostPort.substr(1, close - 1);
    std::string_view after = hostPort.substr(close + 1);
    if (!after.empty() && after.front() == ':') portText = after.substr(1);
  } else if (size_t colon = hostPort.rfind(':'); colon != std::string_view::npos) {
    host = hostPort.substr(0, colon);
    portText = hostPort.substr(colon + 1);
  }
  if (!portText.empty()) {
    int64_t port = 0;
    if (!ToInt(portText, port) || port < 1 || port > 65535) {
      error = "bad port in the Redis address";
      return false;
    }
    a.port = static_cast<uint16_t>(port);
  }
  if (host.empty()) {
    error = "no host in the Redis address";
    return false;
  }
  a.host = std::string(host);
  out = std::move(a);
  return true;
}

void RedisHubStore::ReplyFree::operator()(redisReply* r) const { freeReplyObject(r); }
void RedisHubStore::ContextFree::operator()(redisContext* c) const { redisFree(c); }

RedisHubStore::~RedisHubStore() { StopListening(); }

// The constructor is private, so every store comes from here with a live command connection. On
// failure it returns null and `error` is set.
std::unique_ptr<RedisHubStore> RedisHubStore::Connect(const RedisAddress& address, std::string instance,
                                                      RedisTimings timings, std::string& error) {
  std::unique_ptr<RedisHubStore> s(new RedisHubStore(address, std::move(instance), timings));
  s->ctx_ = s->Open(error);
  if (!s->ctx_) return nullptr;
  return s;
}

RedisHubStore::Context RedisHubStore::Open(std::string& error) {
  // One second bounds both the TCP connect and each later blocking command on this context.
  timeval tv{1, 0};
  Context c(redisConnectWithTimeout(address_.host.c_str(), address_.port, tv));
  if (!c || c->err) {
    error = "cannot reach Redis at " + address_.host + ":" + std::to_string(address_.port) +
            (c ? std::string(": ") + c->errstr : std::string());
    return nullptr;
  }
  redisSetTimeout(c.get(), tv);
  auto check = [&](redisReply* r, const char* what) {
    Reply reply(r);
    if (!reply || reply->type == REDIS_REPLY_ERROR) {
      error = std::string("Redis refused ") + what;  // the reply may echo the password: not shown
      return false;
    }
    return true;
  };
  // Only the password is sent with AUTH. The user part was already dropped by ParseRedisUrl.
  if (!address_.password.empty()) {
    const char* argv[] = {"AUTH", address_.password.c_str()};
    size_t lens[] = {4, address_.password.size()};
    if (!check(static_cast<redisReply*>(redisCommandArgv(c.get(), 2, argv, lens)), "the password")) return nullptr;
  }
  // SELECT is skipped for database 0, the one a new connection starts on.
  if (address_.db != 0) {
    std::string db = std::to_string(address_.db);
    const char* argv[] = {"SELECT", db.c_str()};
    size_t lens[] = {6, db.size()};
    if (!check(static_cast<redisReply*>(redisCommandArgv(c.get(), 2, argv, lens)), "the database number")) {
      return nullptr;
    }
  }
  return c;
}

bool RedisHubStore::EnsureLocked() {
  // A context with err set has broken and is never reused. It is replaced by a fresh Open once the
  // retry time has passed.
  if (ctx_ && !ctx_->err) return true;
  int64_t now = MonoMs();
  // Between attempts every call fails at once instead of waiting on a connect timeout.
  if (now < retryAtMs_) return false;
  retryAtMs_ = now + kRetryMs;
  std::string error;
  ctx_ = Open(error);
  if (!ctx_) Log("[server] " + error);
  return ctx_ != nullptr;
}

RedisHubStore::Reply RedisHubStore::Run(const std::vector<std::string>& args) {
  // The argument arrays are built before taking the lock, so the mutex is held only for the round
  // trip.
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!EnsureLocked()) return nullptr;
  Reply r(static_cast<redisReply*>(redisCommandArgv(ctx_.get(), static_cast<int>(argv.size()), argv.data(), lens.data())));
  // An error reply is returned as null, the same as an unreachable server, so callers handle both
  // one way.
  if (!r || r->type == REDIS_REPLY_ERROR) return nullptr;
  return r;
}

bool RedisHubStore::RunPipeline(const std::vector<std::vector<std::string>>& commands) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!EnsureLocked()) return false;
  for (const auto& args : commands) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    // All commands are queued first and written together on the first redisGetReply. Replies then
    // come back in the same order, one per command.
    redisAppendCommandArgv(ctx_.get(), static_cast<int>(argv.size()), argv.data(), lens.data());
  }
  bool ok = true;
  for (size_t i = 0; i < commands.size(); ++i) {
    void* raw = nullptr;
    if (redisGetReply(ctx_.get(), &raw) != REDIS_OK) return false;
    Reply r(static_cast<redisReply*>(raw));
    // Every reply is still read after a failure, so none is left on the connection to be misread
    // as the answer to a later command.
    if (!r || r->type == REDIS_REPLY_ERROR) ok = false;
  }
  return ok;
}

bool RedisHubStore::Healthy() {
  // subscribed_ is cleared by Listen while the channel connection is down, so a lost subscription
  // shows as unhealthy even when PING works.
  if (!subscribed_) return false;
  Reply r = Run({"PING"});
  return r && ReplyText(r.get()) == "PONG";
}

bool RedisHubStore::Allow(const std::string& key, int64_t capacity, int64_t periodMs) {
  Reply r = Run({"EVAL", kCountScript, "1", kRatePrefix + key, std::to_string(periodMs)});
  // Unreachable Redis or an odd reply allows the request. Example: with capacity 5 the sixth INCR
  // in a window returns 6 and is refused.
  if (!r || r->type != REDIS_REPLY_INTEGER) return true;
  return r->integer <= capacity;
}

std::string RedisHubStore::ClaimHost(const std::string& id) {
  // SET with GET returns the previous holder. An empty result means no other instance held the
  // host, or the command failed.
  Reply r = Run({"SET", kHostPrefix + id, instance_, "PX", std::to_string(timings_.presenceTtlMs), "GET"});
  return ReplyText(r.get());
}

// The script deletes the key only while it still names this instance. A host since claimed by
// another instance keeps that claim.
void RedisHubStore::ReleaseHost(const std::string& id) { Run({"EVAL", kReleaseScript, "1", kHostPrefix + id, instance_}); }

std::string RedisHubStore::HostInstance(const std::string& id) {
  Reply r = Run({"GET", kHostPrefix + id});
  std::string at = ReplyText(r.get());
  // Another instance's claim counts only while that instance's heartbeat key exists, so a crashed
  // instance's hosts read as unheld.
  if (at.empty() || at == instance_) return at;
  return InstanceAlive(at) ? at : std::string();
}

void RedisHubStore::RefreshHosts(const std::vector<std::string>& ids) {
  std::vector<std::vector<std::string>> commands;
  // Example: 1200 ids become three EVALs of 500, 500 and 200 keys, all sent in one pipeline.
  for (size_t i = 0; i < ids.size(); i += kRefreshBatch) {
    size_t n = std::min(kRefreshBatch, ids.size() - i);
    std::vector<std::string> args = {"EVAL", kRefreshScript, std::to_string(n)};
    for (size_t j = 0; j < n; ++j) args.push_back(kHostPrefix + ids[i + j]);
    args.push_back(instance_);
    args.push_back(std::to_string(timings_.presenceTtlMs));
    commands.push_back(std::move(args));
  }
  if (!commands.empty()) RunPipeline(commands);
}

void RedisHubStore::Heartbeat() {
  // A heartbeat must come more often than instanceTtlMs, or other instances see this one as gone.
  Run({"SET", kInstancePrefix + instance_, "1", "PX", std::to_string(timings_.instanceTtlMs)});
}

bool RedisHubStore::InstanceAlive(const std::string& instance) {
  if (instance == instance_) return true;
  Reply r = Run({"EXISTS", kInstancePrefix + instance});
  // Unknown while Redis is away: the connections stay until it answers again.
  return !r || r->type != REDIS_REPLY_INTEGER || r->integer == 1;
}

void RedisHubStore::Publish(const std::string& instance, const std::string& text) {
  Run({"PUBLISH", kChannelPrefix + instance, text});
}

void RedisHubStore::AddEvent(const std::string& key, int weight, HubTime) {
  int64_t now = WallMs();
  uint64_t seq;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // seq_ makes members from the same instance in the same millisecond distinct, so ZADD never
    // overwrites an earlier event.
    seq = ++seq_;
  }
  std::string k = kCountPrefix + key;
  // The member names the event uniquely and carries its weight.
  std::string member = std::to_string(weight) + ":" + instance_ + ":" + std::to_string(seq) + ":" + std::to_string(now);
  // PEXPIRE is renewed with each event, so the whole set vanishes one window after its last event.
  RunPipeline({{"ZADD", k, std::to_string(now), member}, {"PEXPIRE", k, std::to_string(timings_.windowMs)}});
}

std::vector<std::pair<int64_t, int>> RedisHubStore::Events(const std::string& key, int64_t nowMs) {
  std::string k = kCountPrefix + key;
  // The trim shares the filter's edge: a score equal to nowMs minus the window is both removed
  // here and skipped below.
  Run({"ZREMRANGEBYSCORE", k, "-inf", std::to_string(nowMs - timings_.windowMs)});
  Reply r = Run({"ZRANGE", k, "0", "-1", "WITHSCORES"});
  std::vector<std::pair<int64_t, int>> out;
  if (!r || r->type != REDIS_REPLY_ARRAY) return out;
  for (size_t i = 0; i + 1 < r->elements; i += 2) {
    std::string member = ReplyText(r->element[i]);
    std::string score = ReplyText(r->element[i + 1]);
    int64_t weight = 0, at = 0;
    size_t colon = member.find(':');
    // The weight is the text before the first ':' of the member. Members that do not parse are
    // skipped, and weights are clamped to 0..1000.
    if (colon == std::string::npos || !ToInt(std::string_view(member).substr(0, colon), weight)) continue;
    if (!ToInt(score, at)) continue;
    if (at <= nowMs - timings_.windowMs) continue;
    out.emplace_back(at, static_cast<int>(std::clamp<int64_t>(weight, 0, 1000)));
  }
  return out;
}

int RedisHubStore::Sum(const std::string& key, HubTime) {
  int sum = 0;
  for (const auto& e : Events(key, WallMs())) sum += e.second;
  return sum;
}

// Sorted-set order is oldest first, so this finds when enough of the oldest events leave the
// window.
int64_t RedisHubStore::MsUntilBelow(const std::string& key, int limit, HubTime) {
  int64_t now = WallMs();
  auto events = Events(key, now);
  int sum = 0;
  for (const auto& e : events) sum += e.second;
  // Example: limit 3 with weights 2 and 2, the first at time 0, and now 100. The sum 4 drops to 2
  // once the first event leaves, giving 0 + 300000 - 100 = 299900.
  if (sum < limit) return 0;
  for (const auto& [at, weight] : events) {
    sum -= weight;
    if (sum < limit) return std::max<int64_t>(0, at + timings_.windowMs - now);
  }
  return 0;
}

bool RedisHubStore::IsTrusted(const std::string& viewer, const std::string& host, int64_t nowUnix,
                              int64_t trustSeconds) {
  Reply r = Run({"HGET", kTrustPrefix + host, viewer});
  int64_t at = 0;
  // An absent entry, an unreadable time or an unreachable Redis all count as untrusted.
  if (!r || !ToInt(ReplyText(r.get()), at)) return false;
  return nowUnix - at < trustSeconds;
}

void RedisHubStore::Trust(const std::string& viewer, const std::string& host, int64_t nowUnix) {
  // This uses timings_.trustSeconds for the hash's expiry, while IsTrusted compares against the
  // caller's trustSeconds.
  Run({"EVAL", kTrustScript, "1", kTrustPrefix + host, viewer, std::to_string(nowUnix), std::to_string(kTrustedPerHost),
       std::to_string(timings_.trustSeconds)});
}

bool RedisHubStore::StartListening(std::function<void(std::string)> onMessage, std::string& error) {
  onMessage_ = std::move(onMessage);
  // A connection in subscribe mode takes only subscription commands, so the channel needs a
  // context of its own.
  sub_ = Open(error);
  if (!sub_) return false;
  std::string channel = kChannelPrefix + instance_;
  Reply r(static_cast<redisReply*>(redisCommand(sub_.get(), "SUBSCRIBE %b", channel.data(), channel.size())));
  if (!r || r->type != REDIS_REPLY_ARRAY) {
    error = "cannot subscribe to this instance's channel";
    return false;
  }
  // The listener blocks on its reads; StopListening wakes it by shutting the socket.
  timeval none{0, 0};
  // A zero timeout makes reads on this socket block with no limit, so the listener waits for
  // messages indefinitely.
  redisSetTimeout(sub_.get(), none);
  // listenFd_ is published before the thread starts so that StopListening can always find the
  // socket to shut.
  listenFd_ = sub_->fd;
  subscribed_ = true;
  listener_ = std::thread([this] { Listen(); });
  return true;
}

void RedisHubStore::StopListening() {
  // exchange makes a second call, such as the destructor's after an explicit stop, return at once.
  if (stopping_.exchange(true)) return;
  // shutdown ends the listener's blocked read with an error, and the loop then sees stopping_.
  if (int fd = listenFd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
  if (listener_.joinable()) listener_.join();
}

void RedisHubStore::Listen() {
  const std::string channel = kChannelPrefix + instance_;
  while (!stopping_) {
    void* raw = nullptr;
    // A zero-timeout socket blocks here until a message arrives, the socket is shut, or the
    // connection fails.
    if (sub_ && redisGetReply(sub_.get(), &raw) == REDIS_OK) {
      Reply r(static_cast<redisReply*>(raw));
      // ["message", channel, payload]
      if (r && r->type == REDIS_REPLY_ARRAY && r->elements == 3 && ReplyText(r->element[0]) == "message") {
        onMessage_(ReplyText(r->element[2]));
      }
      continue;
    }
    // After a shutdown from StopListening the failure is expected, and no reconnect is attempted.
    if (stopping_) break;
    // Lost: messages published meanwhile are gone; routed connections that
    // depended on them end by their deadlines or their partner's departure.
    Log("[server] Redis subscription lost; reconnecting");
    // Clearing listenFd_ first keeps StopListening away from a descriptor that sub_.reset() is
    // about to close.
    listenFd_ = -1;
    subscribed_ = false;
    sub_.reset();
    for (int attempt = 0; !stopping_; ++attempt) {
      // Waits grow by 100 ms per attempt, to 100, 200 and so on up to 1000 ms, and then stay at
      // 1000 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(1000, 100 * (attempt + 1))));
      std::string error;
      Context c = Open(error);
      if (!c) continue;
      Reply s(static_cast<redisReply*>(redisCommand(c.get(), "SUBSCRIBE %b", channel.data(), channel.size())));
      if (!s || s->type != REDIS_REPLY_ARRAY) continue;
      timeval none{0, 0};
      redisSetTimeout(c.get(), none);
      sub_ = std::move(c);
      listenFd_ = sub_->fd;
      subscribed_ = true;
      // This covers a StopListening that read listenFd_ while it was still -1. The new socket is
      // shut here, and the loop condition then ends the thread.
      if (stopping_) ::shutdown(sub_->fd, SHUT_RDWR);
      Log("[server] Redis subscription restored");
      break;
    }
  }
}

}  // namespace morvanta::server
