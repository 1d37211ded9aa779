#include "server/hub.h"

#include <algorithm>

#include "core/peer_id.h"

namespace morvanta::server {
namespace {

const char* RoleName(Role r) { return r == Role::kHost ? "host" : "viewer"; }

// IDs from clients go into log lines only when they are plain IDs.
std::string Shown(std::string_view id) { return IsValidPeerId(id) ? std::string(id) : std::string("(invalid)"); }

bool IsOneOf(const std::string& s, std::initializer_list<const char*> list) {
  return std::any_of(list.begin(), list.end(), [&](const char* t) { return s == t; });
}

}  // namespace

Hub::Hub(HubLimits limits, IceConfig ice, VerifyFn verify, LogFn log)
    : limits_(limits), ice_(std::move(ice)), verify_(std::move(verify)), log_(std::move(log)) {}

void Hub::LogLine(const std::string& line) {
  if (log_) log_(line);
}

Hub::Conn* Hub::Find(ConnId id) {
  auto it = conns_.find(id);
  return it == conns_.end() ? nullptr : &it->second;
}

void Hub::Open(ConnId id, Role role, std::string_view queryId, HubTime now) {
  if (conns_.count(id)) return;
  Conn c;
  c.role = role;
  c.target = std::string(queryId);
  c.floodTokens = limits_.floodLimit;
  c.floodLastMs = now.monoMs;
  conns_.emplace(id, std::move(c));
  if (role == Role::kViewer) ++viewers_;
  helloDeadlines_.emplace_back(now.monoMs + limits_.helloTimeoutMs, id);
}

void Hub::Receive(ConnId id, Incoming kind, std::string_view text, HubTime now, std::vector<HubAction>& out) {
  Conn* c = Find(id);
  if (!c || c->closing) return;

  // Every message, kept or not, counts against the flood limit.
  if (now.monoMs > c->floodLastMs) {
    double refill = static_cast<double>(now.monoMs - c->floodLastMs) * limits_.floodLimit /
                    static_cast<double>(std::max<int64_t>(limits_.floodPeriodMs, 1));
    c->floodTokens = std::min<double>(limits_.floodLimit, c->floodTokens + refill);
    c->floodLastMs = now.monoMs;
  }
  if (c->floodTokens < 1.0) {
    ++counters_.floodDisconnects;
    LogLine("[server] conn " + std::to_string(id) + " disconnected: too many messages");
    Drop(id, 1008, "too many messages", out);
    return;
  }
  c->floodTokens -= 1.0;

  if (kind == Incoming::kBinary) {
    ++counters_.droppedBinary;
    return;
  }
  if (kind == Incoming::kOversized || text.size() > limits_.maxMessageBytes) {
    ++counters_.droppedOversized;
    return;
  }
  auto msg = ParseJsonObject(text);
  if (!msg) {
    ++counters_.droppedMalformed;
    if (!c->authed) Drop(id, 1008, "hello expected", out);
    return;
  }
  std::string type = GetString(*msg, "type");
  if (!c->authed) {
    if (type != "hello") {
      ++counters_.droppedNotAllowed;
      Drop(id, 1008, "hello expected", out);
      return;
    }
    HandleHello(id, *c, *msg, now, out);
    return;
  }
  if (type == "path") return;  // the partners' own report; nothing for the server to do
  if (c->role == Role::kHost) {
    FromHost(id, *c, type, *msg, now, out);
  } else {
    FromViewer(id, *c, type, *msg, out);
  }
}

void Hub::HandleHello(ConnId id, Conn& c, const Json& msg, HubTime now, std::vector<HubAction>& out) {
  std::string dev = GetString(msg, "dev");
  std::string secret = GetString(msg, "secret");
  bool ok = IsValidPeerId(dev) && !secret.empty() && secret.size() <= 256 && verify_ && verify_(dev, secret);
  if (!ok) {
    ++counters_.helloRefused;
    LogLine(std::string("[server] hello refused (") + RoleName(c.role) + " socket for " + Shown(c.target) +
            ", ID " + Shown(dev) + ")");
    SendError(id, kErrBadHello, out);
    Drop(id, 1008, "hello refused", out);
    return;
  }
  if (c.role == Role::kHost) {
    if (dev != c.target) {
      ++counters_.helloRefused;
      LogLine("[server] hello refused: host " + dev + " on a socket for " + Shown(c.target));
      SendError(id, kErrOtherId, out);
      Drop(id, 1008, "hello refused", out);
      return;
    }
    c.authed = true;
    c.dev = dev;
    if (auto old = hosts_.find(dev); old != hosts_.end() && old->second != id) {
      ConnId oldId = old->second;
      ++counters_.replaced;
      LogLine("[server] host " + dev + " replaced (conn " + std::to_string(oldId) + " by " + std::to_string(id) + ")");
      Drop(oldId, 1000, "replaced", out);
    }
    hosts_[dev] = id;
    LogLine("[server] host " + dev + " online (conn " + std::to_string(id) + ")");
    Send(id, Json{{"type", "registered"}}, out);
    return;
  }

  // Viewer.
  c.authed = true;
  c.dev = dev;
  const std::string& host = c.target;
  if (int64_t ms = BlockedForMs(dev, host, now.monoMs); ms > 0) {
    ++counters_.blocked;
    int64_t minutes = (ms + 59999) / 60000;
    LogLine("[server] viewer " + dev + " refused for host " + Shown(host) + ": too many wrong passwords");
    SendError(id,
              "too many wrong passwords, try again in " + std::to_string(minutes) +
                  (minutes == 1 ? " minute" : " minutes"),
              out);
    Drop(id, 1000, "refused", out);
    return;
  }
  auto h = hosts_.find(host);
  if (h == hosts_.end()) {
    ++counters_.offline;
    LogLine("[server] viewer " + dev + " refused: host " + Shown(host) + " is offline");
    SendError(id, kErrOffline, out);
    Drop(id, 1000, kErrOffline, out);
    return;
  }
  Conn* hc = Find(h->second);
  if (!hc || hc->partner != 0) {
    ++counters_.busy;
    LogLine("[server] viewer " + dev + " refused: host " + host + " is busy");
    SendError(id, kErrBusy, out);
    Drop(id, 1000, kErrBusy, out);
    return;
  }
  c.partner = h->second;
  c.pair = Pair::kRequested;
  hc->partner = id;
  LogLine("[server] viewer " + dev + " asks for host " + host);
  Send(h->second, Json{{"type", "auth-request"}, {"from", dev}}, out);
}

void Hub::FromHost(ConnId id, Conn& c, const std::string& type, Json& msg, HubTime now,
                   std::vector<HubAction>& out) {
  Conn* v = c.partner ? Find(c.partner) : nullptr;
  if (!v || v->closing) {
    ++counters_.droppedNotAllowed;
    return;
  }
  ConnId vid = c.partner;
  if (type == "auth-challenge" && v->pair != Pair::kSession) {
    v->pair = Pair::kChallenged;
    Forward(vid, msg, out);
  } else if (type == "auth-fail" && v->pair == Pair::kProved) {
    ++counters_.wrongPassword;
    RecordWrongPassword(v->dev, c.dev, now.monoMs);
    LogLine("[server] wrong password from " + v->dev + " for host " + c.dev);
    SendError(vid, kErrWrongPassword, out);
    Drop(vid, 1000, kErrWrongPassword, out);
  } else if (type == "reject" && v->pair == Pair::kProved) {
    ++counters_.denied;
    LogLine("[server] host " + c.dev + " denied " + v->dev);
    SendError(vid, kErrDenied, out);
    Drop(vid, 1000, "denied", out);
  } else if (type == "accept" && v->pair == Pair::kProved) {
    v->pair = Pair::kSession;
    ++counters_.sessions;
    LogLine("[server] host " + c.dev + " accepted " + v->dev);
    Json toViewer{{"type", "accept"},
                  {"iceServers", BuildIceServers(ice_.stunUrls, ice_.turnUrls, ice_.turnSecret, ice_.turnTtlSeconds,
                                                 v->dev, now.unixSec)}};
    Json toHost{{"type", "ice"},
                {"iceServers", BuildIceServers(ice_.stunUrls, ice_.turnUrls, ice_.turnSecret, ice_.turnTtlSeconds,
                                               c.dev, now.unixSec)}};
    if (ice_.HasFilesServers()) {
      toViewer["filesIceServers"] = BuildIceServers(ice_.filesStunUrls, ice_.filesTurnUrls, ice_.turnSecret,
                                                    ice_.turnTtlSeconds, v->dev, now.unixSec);
      toHost["filesIceServers"] = BuildIceServers(ice_.filesStunUrls, ice_.filesTurnUrls, ice_.turnSecret,
                                                  ice_.turnTtlSeconds, c.dev, now.unixSec);
    }
    Send(vid, toViewer, out);
    Send(id, toHost, out);
  } else if (IsOneOf(type, {"answer", "candidate", "f-answer", "f-candidate"}) && v->pair == Pair::kSession) {
    Forward(vid, msg, out);
  } else {
    ++counters_.droppedNotAllowed;
  }
}

void Hub::FromViewer(ConnId, Conn& c, const std::string& type, Json& msg, std::vector<HubAction>& out) {
  Conn* h = c.partner ? Find(c.partner) : nullptr;
  if (!h || h->closing) {
    ++counters_.droppedNotAllowed;
    return;
  }
  if (type == "auth-proof" && c.pair == Pair::kChallenged) {
    c.pair = Pair::kProved;
    msg["from"] = c.dev;  // the host learns who proves, never a name the viewer picked
    Forward(c.partner, msg, out);
  } else if (IsOneOf(type, {"offer", "candidate", "f-offer", "f-candidate"}) && c.pair == Pair::kSession) {
    Forward(c.partner, msg, out);
  } else {
    ++counters_.droppedNotAllowed;
  }
}

void Hub::Forward(ConnId to, Json& msg, std::vector<HubAction>& out) {
  // The receiver takes filesIceServers from any message as the server's word;
  // a partner must not be able to slip its own relay list in.
  msg.erase("filesIceServers");
  std::string text = DumpCompact(msg);
  if (text.size() > limits_.maxMessageBytes) {
    ++counters_.droppedOversized;
    return;
  }
  ++counters_.relayed;
  out.push_back(HubAction{HubAction::Kind::kSend, to, std::move(text), 0});
}

void Hub::Send(ConnId to, const Json& msg, std::vector<HubAction>& out) {
  out.push_back(HubAction{HubAction::Kind::kSend, to, DumpCompact(msg), 0});
}

void Hub::SendError(ConnId to, std::string_view text, std::vector<HubAction>& out) {
  Send(to, Json{{"type", "error"}, {"message", std::string(text)}}, out);
}

void Hub::Drop(ConnId id, uint16_t code, std::string_view reason, std::vector<HubAction>& out) {
  Conn* c = Find(id);
  if (!c || c->closing) return;
  c->closing = true;
  out.push_back(HubAction{HubAction::Kind::kClose, id, std::string(reason), code});
  Detach(id, *c, out);
}

void Hub::Detach(ConnId id, Conn& c, std::vector<HubAction>& out) {
  if (c.role == Role::kHost && c.authed) {
    auto it = hosts_.find(c.dev);
    if (it != hosts_.end() && it->second == id) {
      hosts_.erase(it);
      LogLine("[server] host " + c.dev + " offline (conn " + std::to_string(id) + ")");
    }
  }
  ConnId partnerId = c.partner;
  c.partner = 0;
  c.pair = Pair::kNone;
  if (!partnerId) return;
  Conn* p = Find(partnerId);
  if (!p) return;
  p->partner = 0;
  p->pair = Pair::kNone;
  if (p->closing) return;
  Send(partnerId, Json{{"type", "peer-left"}}, out);
  // A viewer exists only for its one partner; a host stays for the next one.
  if (p->role == Role::kViewer) Drop(partnerId, 1000, "peer left", out);
}

void Hub::Closed(ConnId id, HubTime, std::vector<HubAction>& out) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  if (!it->second.closing) {
    it->second.closing = true;
    Detach(id, it->second, out);
  }
  if (it->second.role == Role::kViewer) --viewers_;
  conns_.erase(it);
}

void Hub::Tick(HubTime now, std::vector<HubAction>& out) {
  while (!helloDeadlines_.empty() && helloDeadlines_.front().first <= now.monoMs) {
    ConnId id = helloDeadlines_.front().second;
    helloDeadlines_.pop_front();
    Conn* c = Find(id);
    if (c && !c->authed && !c->closing) {
      ++counters_.helloTimeouts;
      LogLine("[server] conn " + std::to_string(id) + " closed: no hello in time");
      Drop(id, 1008, "hello timeout", out);
    }
  }
  if (now.monoMs - lastPruneMs_ >= 60000) PruneFailures(now.monoMs);
}

int64_t Hub::BlockedForMs(const std::string& viewer, const std::string& host, int64_t nowMs) {
  auto remaining = [&](const std::map<std::string, std::deque<int64_t>>& table, const std::string& key, int limit) {
    auto it = table.find(key);
    if (it == table.end() || static_cast<int>(it->second.size()) < limit) return int64_t{0};
    // The limit-th most recent failure opens the block; it lasts the block time from there.
    int64_t since = it->second[it->second.size() - static_cast<size_t>(limit)];
    return std::max<int64_t>(0, since + limits_.wrongPasswordBlockMs - nowMs);
  };
  return std::max(remaining(pairFailures_, viewer + ">" + host, limits_.wrongPasswordLimit),
                  remaining(hostFailures_, host, limits_.hostWrongPasswordLimit));
}

void Hub::RecordWrongPassword(const std::string& viewer, const std::string& host, int64_t nowMs) {
  auto add = [&](std::deque<int64_t>& times, int limit) {
    times.push_back(nowMs);
    while (static_cast<int>(times.size()) > limit) times.pop_front();
  };
  add(pairFailures_[viewer + ">" + host], limits_.wrongPasswordLimit);
  add(hostFailures_[host], limits_.hostWrongPasswordLimit);
}

void Hub::PruneFailures(int64_t nowMs) {
  lastPruneMs_ = nowMs;
  for (auto* table : {&pairFailures_, &hostFailures_}) {
    for (auto it = table->begin(); it != table->end();) {
      if (it->second.empty() || it->second.back() + limits_.wrongPasswordBlockMs <= nowMs) {
        it = table->erase(it);
      } else {
        ++it;
      }
    }
  }
}

}  // namespace morvanta::server
