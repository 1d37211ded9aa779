/*
 * Keeps the signalling state of every WebSocket connection and turns events into HubActions.
 * Callers feed it Open, Receive, Closed, Tick and Remote with the current HubTime, then carry out
 * the returned Send and Close actions. A viewer that passes hello is paired with the host named in
 * its query; the pair moves through Requested, Challenged, Proved and Session, while a viewer
 * whose host is offline or busy gets a Decoy challenge that looks the same. When the host sits on
 * another instance, the viewer's messages are published there through store_, and that instance
 * keeps a proxy connection, marked with kProxyBit, that stands in for the viewer. Hello and
 * pairing deadlines are kept in FIFO queues that Tick drains, and entries whose connection has
 * moved on are skipped.
 */
#include "server/hub.h"

#include <algorithm>
#include <array>

#include "core/crypto.h"
#include "core/hex.h"
#include "core/peer_id.h"
#include "core/signal_types.h"

namespace morvanta::server {
namespace {

// IDs from clients go into log lines only when they are plain IDs.
std::string Shown(std::string_view id) { return IsValidPeerId(id) ? std::string(id) : std::string("(invalid)"); }

// Compares s with each listed string in turn.
bool IsOneOf(const std::string& s, std::initializer_list<std::string_view> list) {
  return std::any_of(list.begin(), list.end(), [&](std::string_view t) { return s == t; });
}

// Connections that stand in for a viewer socket on another instance.
constexpr ConnId kProxyBit = ConnId{1} << 62;

}  // namespace

// With no store given, a LocalHubStore lets one instance work alone. The wrong-password rules are
// bound to the store chosen here.
Hub::Hub(HubLimits limits, IceConfig ice, VerifyFn verify, LogFn log, std::shared_ptr<HubStore> store)
    : limits_(limits),
      ice_(std::move(ice)),
      verify_(std::move(verify)),
      log_(std::move(log)),
      store_(store ? std::move(store) : std::make_shared<LocalHubStore>(limits.wrongPasswordBlockMs)),
      wrongPasswords_(WrongPasswordRules{limits.wrongPasswordLimit, limits.networkWrongPasswordLimit,
                                         limits.hostWrongPasswordLimit, limits.youngWeight,
                                         limits.trustedPartnerSeconds},
                      *store_) {}

// Wrong passwords are counted per asker, which is made of the viewer's ID, its network and whether
// its identity is young.
PasswordAsker Hub::AskerOf(const Conn& viewer) { return PasswordAsker{viewer.dev, viewer.network, viewer.young}; }

void Hub::LogLine(const std::string& line) {
  if (log_) log_(line);
}

Hub::Conn* Hub::Find(ConnId id) {
  auto it = conns_.find(id);
  return it == conns_.end() ? nullptr : &it->second;
}

void Hub::Open(ConnId id, Role role, std::string_view queryId, HubTime now, std::string_view network) {
  // A repeated id is ignored, so the first Open's state stays.
  if (conns_.count(id)) return;
  Conn c;
  c.role = role;
  c.target = std::string(queryId);
  c.network = std::string(network);
  // The flood bucket starts full. Every hello deadline uses the same timeout and monotonic time,
  // so the queue stays sorted.
  c.floodTokens = limits_.floodLimit;
  c.floodLastMs = now.monoMs;
  conns_.emplace(id, std::move(c));
  if (role == Role::Viewer) ++viewers_;
  helloDeadlines_.emplace_back(now.monoMs + limits_.helloTimeoutMs, id);
}

void Hub::Receive(ConnId id, Incoming kind, std::string_view text, HubTime now, std::vector<HubAction>& out) {
  Conn* c = Find(id);
  if (!c || c->closing) return;

  // Every message, kept or not, counts against the flood limit.
  if (now.monoMs > c->floodLastMs) {
    // Token bucket refill proportional to the time elapsed. With floodLimit 20, floodPeriodMs
    // 10000 and 2500 ms gone, 5 tokens are added, capped at 20. The max with 1 avoids dividing by
    // zero, and a clock that has not advanced adds nothing.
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
  // Control frames use a token but are otherwise ignored.
  if (kind == Incoming::Control) return;

  // Until hello, nothing but one text message of the allowed size is accepted.
  if (!c->authed && (kind != Incoming::Text || text.size() > limits_.maxMessageBytes)) {
    // Control frames have already returned by this point, so anything else, including oversized
    // text, is counted as oversized.
    ++(kind == Incoming::Binary ? counters_.droppedBinary : counters_.droppedOversized);
    Drop(id, 1008, "hello expected", out);
    return;
  }
  if (kind == Incoming::Binary) {
    ++counters_.droppedBinary;
    return;
  }
  // After hello, binary and oversized messages are only counted and dropped; the connection stays
  // open.
  if (kind == Incoming::Oversized || text.size() > limits_.maxMessageBytes) {
    ++counters_.droppedOversized;
    return;
  }
  if (c->authed && !c->proxy && !c->remote.empty()) {
    // A routed viewer: the host's instance decides.
    Publish(c->remote, Json{{"k", "msg"}, {"c", id}, {"m", std::string(text)}});
    return;
  }
  auto msg = ParseJsonObject(text);
  if (!msg) {
    ++counters_.droppedMalformed;
    // Malformed JSON closes the connection only before hello.
    if (!c->authed) Drop(id, 1008, "hello expected", out);
    return;
  }
  std::string type = GetString(*msg, "type");
  if (!c->authed) {
    if (type != sig::kHello) {
      ++counters_.droppedNotAllowed;
      Drop(id, 1008, "hello expected", out);
      return;
    }
    HandleHello(id, *c, *msg, now, out);
    return;
  }
  if (type == sig::kPath) return;  // the partners' own report; nothing for the server to do
  if (c->role == Role::Host) {
    FromHost(id, *c, type, *msg, now, out);
  } else {
    FromViewer(id, *c, type, *msg, out);
  }
}

void Hub::HandleHello(ConnId id, Conn& c, const Json& msg, HubTime now, std::vector<HubAction>& out) {
  std::string dev = GetString(msg, "dev");
  std::string secret = GetString(msg, "secret");
  int64_t created = 0;
  // Checks run cheapest first, and verify_ runs last. A successful verify_ fills created, the
  // identity's creation time used for the young check.
  bool ok = IsValidPeerId(dev) && !secret.empty() && secret.size() <= 256 && verify_ && verify_(dev, secret, created);
  if (!ok) {
    ++counters_.helloRefused;
    LogLine(std::string("[server] hello refused (") + RoleText(c.role) + " socket for " + Shown(c.target) +
            ", ID " + Shown(dev) + ")");
    SendError(id, kErrBadHello, out);
    Drop(id, 1008, "hello refused", out);
    return;
  }
  if (c.role == Role::Host) {
    if (dev != c.target) {
      ++counters_.helloRefused;
      LogLine("[server] hello refused: host " + dev + " on a socket for " + Shown(c.target));
      SendError(id, kErrOtherId, out);
      Drop(id, 1008, "hello refused", out);
      return;
    }
    c.authed = true;
    c.dev = dev;
    // The old host is dropped before hosts_ is rewritten. Its Detach still finds the old id,
    // releases the host in the store, and tells any viewer peer-left. ClaimHost then runs after
    // that release, so the store ends with this instance.
    if (auto old = hosts_.find(dev); old != hosts_.end() && old->second != id) {
      ConnId oldId = old->second;
      ++counters_.replaced;
      LogLine("[server] host " + dev + " replaced (conn " + std::to_string(oldId) + " by " + std::to_string(id) + ")");
      Drop(oldId, 1000, "replaced", out);
    }
    hosts_[dev] = id;
    LogLine("[server] host " + dev + " online (conn " + std::to_string(id) + ")");
    // The newest socket wins across instances too: the old one's instance closes it.
    std::string previous = store_->ClaimHost(dev);
    if (!previous.empty() && previous != store_->Instance()) {
      LogLine("[server] host " + dev + " was on instance " + previous + ": replacing it there");
      Publish(previous, Json{{"k", "replaced"}, {"host", dev}});
    }
    Send(id, Json{{"type", std::string(sig::kRegistered)}}, out);
    return;
  }

  // Viewer.
  c.authed = true;
  c.dev = dev;
  // Young means the identity was created less than youngIdentitySeconds before now.
  c.young = now.unixSec - created < limits_.youngIdentitySeconds;
  const std::string host = c.target;
  if (int64_t ms = wrongPasswords_.BlockedForMs(AskerOf(c), host, now); ms > 0) {
    ++counters_.blocked;
    // The wait is rounded up to whole minutes. For example 60000 ms gives 1 minute and 61000 ms
    // gives 2.
    int64_t minutes = (ms + 59999) / 60000;
    LogLine("[server] viewer " + dev + " refused for host " + Shown(host) + ": too many wrong passwords");
    SendError(id,
              "too many wrong passwords, try again in " + std::to_string(minutes) +
                  (minutes == 1 ? " minute" : " minutes"),
              out);
    Drop(id, 1000, "refused", out);
    return;
  }
  if (hosts_.find(host) == hosts_.end()) {
    std::string at = store_->HostInstance(host);
    // The viewer is routed only when no local socket exists and the store places the host on
    // another instance. Setting c.remote sends the viewer's later messages through the routed
    // branch of Receive.
    if (!at.empty() && at != store_->Instance()) {
      c.remote = at;
      ++counters_.routedViewers;
      LogLine("[server] viewer " + dev + " asks for host " + host + " on instance " + at);
      Publish(at, Json{{"k", "pair"}, {"c", id}, {"dev", dev}, {"young", c.young}, {"net", c.network}, {"host", host}});
      return;
    }
  }
  PairWithLocalHost(id, c, now, out);
}

void Hub::PairWithLocalHost(ConnId id, Conn& c, HubTime now, std::vector<HubAction>& out) {
  const std::string& host = c.target;
  const std::string& dev = c.dev;
  // Whether the host is online, busy or free, the viewer is challenged alike;
  // who is online is not told to anyone before a proof.
  auto h = hosts_.find(host);
  if (h == hosts_.end()) {
    ++counters_.offline;
    LogLine("[server] viewer " + dev + " refused: host " + Shown(host) + " is offline");
    return StartDecoy(id, c, kErrOffline, now, out);
  }
  ConnId hostId = h->second;
  Conn* hc = Find(hostId);
  if (!hc) return StartDecoy(id, c, kErrOffline, now, out);
  // The host already has a partner.
  if (hc->partner != 0) {
    Conn* pending = Find(hc->partner);
    // A pairing that has not reached the proof gives way to a newer request
    // after a short while (the exchange takes well under a second), so a
    // silent viewer cannot hold a host. A proved one waits for the host's
    // user; a running session is never replaced.
    bool replaceable = pending && (pending->pair == Pair::Requested || pending->pair == Pair::Challenged) &&
                       now.monoMs - pending->pairSinceMs >= limits_.replaceAfterMs;
    if (!replaceable) {
      ++counters_.busy;
      LogLine("[server] viewer " + dev + " refused: host " + host + " is busy");
      return StartDecoy(id, c, kErrBusy, now, out);
    }
    ConnId oldId = hc->partner;
    ++counters_.pairingsReplaced;
    LogLine("[server] viewer " + pending->dev + " replaced by " + dev + " for host " + host);
    SendError(oldId, kErrReplaced, out);
    // Detach resets the host's partner to 0, so PairViewer below links the newcomer to a free
    // host.
    Drop(oldId, 1000, "replaced", out);  // the host hears peer-left first
  }
  PairViewer(id, c, hostId, *hc, now, out);
}

// Links both sides, starts the pairing deadline, and asks the host with the viewer's proved ID.
void Hub::PairViewer(ConnId id, Conn& c, ConnId hostId, Conn& host, HubTime now, std::vector<HubAction>& out) {
  c.partner = hostId;
  c.pair = Pair::Requested;
  c.pairSinceMs = now.monoMs;
  host.partner = id;
  pairingDeadlines_.emplace_back(now.monoMs + limits_.pairingTimeoutMs, id);
  LogLine("[server] viewer " + c.dev + " asks for host " + host.dev);
  Send(hostId, Json{{"type", std::string(sig::kAuthRequest)}, {"from", c.dev}}, out);
}

// The viewer gets a random challenge exactly like a host's, so its reply cannot show whether the
// host exists. The error it will finally receive is kept in decoyError, and partner stays 0.
void Hub::StartDecoy(ConnId id, Conn& c, const char* error, HubTime now, std::vector<HubAction>& out) {
  std::array<uint8_t, 16> nonce{};
  RandomBytes(nonce);
  c.pair = Pair::Decoy;
  c.decoyError = error;
  c.pairSinceMs = now.monoMs;
  pairingDeadlines_.emplace_back(now.monoMs + limits_.pairingTimeoutMs, id);
  Send(id, Json{{"type", std::string(sig::kAuthChallenge)}, {"nh", ToHex(nonce)}}, out);
}

void Hub::FromHost(ConnId id, Conn& c, const std::string& type, Json& msg, HubTime now,
                   std::vector<HubAction>& out) {
  // A host message needs a live partner; without one it is counted and dropped.
  Conn* v = c.partner ? Find(c.partner) : nullptr;
  if (!v || v->closing) {
    ++counters_.droppedNotAllowed;
    return;
  }
  ConnId vid = c.partner;
  // A challenge is accepted at any point before the session and moves the viewer to Challenged,
  // even from Proved.
  if (type == sig::kAuthChallenge && v->pair != Pair::Session) {
    v->pair = Pair::Challenged;
    Forward(vid, type, msg, out);
  } else if (type == sig::kAuthFail && v->pair == Pair::Proved) {
    ++counters_.wrongPassword;
    wrongPasswords_.RecordWrongPassword(AskerOf(*v), c.dev, now);
    LogLine("[server] wrong password from " + v->dev + " for host " + c.dev);
    SendError(vid, kErrWrongPassword, out);
    Drop(vid, 1000, kErrWrongPassword, out);
  } else if (type == sig::kReject && v->pair == Pair::Proved) {
    ++counters_.denied;
    LogLine("[server] host " + c.dev + " denied " + v->dev);
    SendError(vid, kErrDenied, out);
    Drop(vid, 1000, "denied", out);
  } else if (type == sig::kAccept && v->pair == Pair::Proved) {
    v->pair = Pair::Session;
    ++counters_.sessions;
    // The store is told that this viewer was accepted by this host at the current time.
    store_->Trust(v->dev, c.dev, now.unixSec);
    LogLine("[server] host " + c.dev + " accepted " + v->dev);
    // Each side gets ICE servers built for its own ID, and the file-transfer servers are added
    // only when configured.
    Json toViewer{{"type", std::string(sig::kAccept)},
                  {"iceServers", BuildIceServers(ice_.stunUrls, ice_.turnUrls, ice_.turnSecret, ice_.turnTtlSeconds,
                                                 v->dev, now.unixSec)}};
    Json toHost{{"type", std::string(sig::kIce)},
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
  } else if (IsOneOf(type, {sig::kAnswer, sig::kCandidate, sig::kFilesAnswer, sig::kFilesCandidate}) && v->pair == Pair::Session) {
    Forward(vid, type, msg, out);
  } else {
    ++counters_.droppedNotAllowed;
  }
}

void Hub::FromViewer(ConnId id, Conn& c, const std::string& type, Json& msg, std::vector<HubAction>& out) {
  // A decoy viewer's proof is answered with the error chosen at pairing; without a proof, Tick
  // ends it at the deadline.
  if (c.pair == Pair::Decoy) {
    if (type == sig::kAuthProof) {
      SendError(id, c.decoyError, out);
      Drop(id, 1000, c.decoyError, out);
    } else {
      ++counters_.droppedNotAllowed;
    }
    return;
  }
  Conn* h = c.partner ? Find(c.partner) : nullptr;
  if (!h || h->closing) {
    ++counters_.droppedNotAllowed;
    return;
  }
  // A proof counts only after a challenge, and only one per challenge, because the state moves on
  // to Proved.
  if (type == sig::kAuthProof && c.pair == Pair::Challenged) {
    c.pair = Pair::Proved;
    Json relayed = msg;
    relayed["from"] = c.dev;  // the host learns who proves, never a name the viewer picked
    Forward(c.partner, type, relayed, out);
  } else if (IsOneOf(type, {sig::kOffer, sig::kCandidate, sig::kFilesOffer, sig::kFilesCandidate}) && c.pair == Pair::Session) {
    Forward(c.partner, type, msg, out);
  } else {
    ++counters_.droppedNotAllowed;
  }
}

void Hub::Forward(ConnId to, const std::string& type, const Json& msg, std::vector<HubAction>& out) {
  // The receiver takes filesIceServers from any message as the server's word;
  // only the fields of the type pass, so a partner cannot slip in a relay list.
  Json relayed{{"type", type}};
  // Only the fields listed for the type, of the listed kind, are copied; everything else is
  // dropped.
  for (const sig::RelayedField& f : sig::RelayedFields(type)) {
    const std::string name(f.name);
    auto it = msg.find(name);
    if (it == msg.end()) continue;
    if (f.kind == sig::FieldKind::String ? it->is_string() : it->is_boolean()) relayed[name] = *it;
  }
  if (type == sig::kAuthProof) {
    // For a proof, FromViewer has overwritten from with the viewer's ID, so it is copied as well.
    if (auto from = msg.find("from"); from != msg.end()) relayed["from"] = *from;  // set by the server
  }
  std::string text = DumpCompact(relayed);
  // A rebuilt message over the size limit is dropped without closing anything.
  if (text.size() > limits_.maxMessageBytes) {
    ++counters_.droppedOversized;
    return;
  }
  ++counters_.relayed;
  Emit(to, std::move(text), out);
}

void Hub::Send(ConnId to, const Json& msg, std::vector<HubAction>& out) { Emit(to, DumpCompact(msg), out); }

void Hub::Emit(ConnId to, std::string text, std::vector<HubAction>& out) {
  // A proxy id is never a local socket. Its text goes to the viewer's instance, addressed by that
  // instance's own connection id.
  if (to & kProxyBit) {
    Conn* c = Find(to);
    if (c) Publish(c->remote, Json{{"k", "send"}, {"c", c->remoteConn}, {"m", std::move(text)}});
    return;
  }
  out.push_back(HubAction{HubAction::Kind::Send, to, std::move(text), 0});
}

void Hub::Publish(const std::string& instance, Json msg) {
  // Stamping the sender lets Remote skip messages this instance sent itself.
  msg["i"] = store_->Instance();
  ++counters_.crossInstanceSent;
  store_->Publish(instance, DumpCompact(msg));
}

ConnId Hub::ProxyOf(const std::string& instance, ConnId remoteConn) const {
  auto it = proxies_.find({instance, remoteConn});
  return it == proxies_.end() ? 0 : it->second;
}

void Hub::SendError(ConnId to, std::string_view text, std::vector<HubAction>& out) {
  Send(to, Json{{"type", std::string(sig::kError)}, {"message", std::string(text)}}, out);
}

void Hub::Drop(ConnId id, uint16_t code, std::string_view reason, std::vector<HubAction>& out) {
  Conn* c = Find(id);
  // The closing flag makes a second Drop a no-op.
  if (!c || c->closing) return;
  c->closing = true;
  if (!c->proxy) {
    // A real socket stays in conns_ until Closed reports that it is gone.
    out.push_back(HubAction{HubAction::Kind::Close, id, std::string(reason), code});
    Detach(id, *c, out);
    return;
  }
  // A proxy: the viewer's instance closes the socket; the stand-in goes now.
  if (!c->remoteGone) {
    Publish(c->remote, Json{{"k", "close"}, {"c", c->remoteConn}, {"code", code}, {"reason", std::string(reason)}});
  }
  Detach(id, *c, out);
  proxies_.erase({c->remote, c->remoteConn});
  conns_.erase(id);
}

void Hub::Detach(ConnId id, Conn& c, std::vector<HubAction>& out) {
  // The host entry is removed only while it still points at this id, so a replaced host's
  // successor keeps it.
  if (c.role == Role::Host && c.authed) {
    auto it = hosts_.find(c.dev);
    if (it != hosts_.end() && it->second == id) {
      hosts_.erase(it);
      store_->ReleaseHost(c.dev);
      LogLine("[server] host " + c.dev + " offline (conn " + std::to_string(id) + ")");
    }
  }
  // The host's instance is told that a routed viewer went, so it removes its proxy.
  if (!c.proxy && !c.remote.empty() && !c.remoteGone) {
    c.remoteGone = true;
    Publish(c.remote, Json{{"k", "gone"}, {"c", id}});
  }
  ConnId partnerId = c.partner;
  c.partner = 0;
  c.pair = Pair::Unpaired;
  if (!partnerId) return;
  Conn* p = Find(partnerId);
  if (!p) return;
  p->partner = 0;
  p->pair = Pair::Unpaired;
  // Recursing into Drop for a viewer partner stops here, because both partner fields are already
  // 0.
  if (p->closing) return;
  Send(partnerId, Json{{"type", std::string(sig::kPeerLeft)}}, out);
  // A viewer exists only for its one partner; a host stays for the next one.
  if (p->role == Role::Viewer) Drop(partnerId, 1000, "peer left", out);
}

// After a Drop only the bookkeeping remains. Otherwise the peer is detached now.
void Hub::Closed(ConnId id, HubTime, std::vector<HubAction>& out) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  if (!it->second.closing) {
    it->second.closing = true;
    Detach(id, it->second, out);
  }
  // Proxies were never counted in viewers_, because they do not go through Open.
  if (it->second.proxy) {
    proxies_.erase({it->second.remote, it->second.remoteConn});
  } else if (it->second.role == Role::Viewer) {
    --viewers_;
  }
  conns_.erase(it);
}

void Hub::Tick(HubTime now, std::vector<HubAction>& out) {
  CheckInstances(now, out);
  // Entries for connections that have passed hello, closed or gone are simply popped.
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
  while (!pairingDeadlines_.empty() && pairingDeadlines_.front().first <= now.monoMs) {
    ConnId id = pairingDeadlines_.front().second;
    pairingDeadlines_.pop_front();
    Conn* c = Find(id);
    // Only a decoy, or a pending pairing not yet in a session, expires.
    if (c && !c->closing && (c->pair == Pair::Decoy || (c->partner && c->pair != Pair::Session))) {
      ++counters_.pairingTimeouts;
      LogLine("[server] viewer " + c->dev + " for host " + Shown(c->target) + ": no accept in time");
      SendError(id, c->pair == Pair::Decoy ? c->decoyError : kErrNoAnswer, out);
      Drop(id, 1000, "no answer", out);
    }
  }
}

// Messages between instances. Each carries `i`, the sender's instance, and
// `c`, a connection of the instance the message concerns:
//   pair     viewer's instance -> host's: a viewer passed hello (dev, young, net, host)
//   msg      viewer's instance -> host's: a message the viewer sent (m)
//   gone     viewer's instance -> host's: the viewer's socket ended
//   send     host's instance -> viewer's: a message for the viewer (m)
//   close    host's instance -> viewer's: close the viewer's socket (code, reason)
//   replaced newest host socket's instance -> previous one's: close host `host`
void Hub::Remote(std::string_view text, HubTime now, std::vector<HubAction>& out) {
  // Messages without a sender, or from this instance, are ignored. A negative c becomes 0, which
  // matches no proxy.
  auto m = ParseJsonObject(text);
  if (!m) return;
  std::string from = GetString(*m, "i");
  if (from.empty() || from == store_->Instance()) return;
  ++counters_.crossInstanceReceived;
  std::string kind = GetString(*m, "k");
  ConnId rc = static_cast<ConnId>(std::max<int64_t>(0, GetInt64(*m, "c", 0)));
  if (kind == "pair") {
    RemotePair(*m, from, now, out);
  } else if (kind == "msg") {
    if (ConnId p = ProxyOf(from, rc)) Receive(p, Incoming::Text, GetString(*m, "m"), now, out);
  } else if (kind == "gone") {
    if (ConnId p = ProxyOf(from, rc)) {
      // remoteGone stops the proxy's Detach from publishing back to the instance that reported it.
      Find(p)->remoteGone = true;
      Closed(p, now, out);
    }
  } else if (kind == "send" || kind == "close") {
    // send and close must name a real local connection that was routed to the sending instance.
    Conn* c = (rc & kProxyBit) ? nullptr : Find(rc);
    if (!c || c->proxy || c->remote != from || c->closing) return;
    if (kind == "send") {
      out.push_back(HubAction{HubAction::Kind::Send, rc, GetString(*m, "m"), 0});
    } else {
      c->remoteGone = true;
      int64_t code = GetInt64(*m, "code", 1000);
      // A code outside 1000 to 4999 becomes 1000.
      Drop(rc, static_cast<uint16_t>(code >= 1000 && code <= 4999 ? code : 1000), GetString(*m, "reason"), out);
    }
  } else if (kind == "replaced") {
    auto h = hosts_.find(GetString(*m, "host"));
    if (h == hosts_.end()) return;
    // The host came back here after the other instance took it: this socket
    // is the newest, and the other instance hears so from our own claim.
    if (store_->HostInstance(h->first) == store_->Instance()) return;
    ++counters_.replaced;
    LogLine("[server] host " + h->first + " replaced (conn " + std::to_string(h->second) + " by a socket on instance " +
            from + ")");
    Drop(h->second, 1000, "replaced", out);
  }
}

void Hub::RemotePair(const Json& m, const std::string& from, HubTime now, std::vector<HubAction>& out) {
  ConnId rc = static_cast<ConnId>(std::max<int64_t>(0, GetInt64(m, "c", 0)));
  std::string dev = GetString(m, "dev");
  std::string host = GetString(m, "host");
  // Invalid IDs, proxy-marked ids and a second pair message for the same remote connection are
  // ignored.
  if (rc == 0 || (rc & kProxyBit) || !IsValidPeerId(dev) || !IsValidPeerId(host) || ProxyOf(from, rc)) return;
  // Proxy ids are bit 62 plus a counter, so they never collide with local ids that do not use that
  // bit.
  ConnId id = kProxyBit | ++lastProxy_;
  Conn c;
  c.role = Role::Viewer;
  c.target = host;
  c.network = GetString(m, "net");
  c.dev = dev;
  c.authed = true;
  c.young = GetBool(m, "young", false);
  c.floodTokens = limits_.floodLimit;
  c.floodLastMs = now.monoMs;
  c.remote = from;
  c.remoteConn = rc;
  c.proxy = true;
  Conn& added = conns_.emplace(id, std::move(c)).first->second;
  proxies_[{from, rc}] = id;
  // Pairing runs as for a local viewer. An offline or busy host gets a decoy, and Emit publishes
  // it back.
  PairWithLocalHost(id, added, now, out);
}

// Routed connections depend on their other instance: when it stops answering
// its sockets are gone, and the partners here hear peer-left.
void Hub::CheckInstances(HubTime now, std::vector<HubAction>& out) {
  if (now.monoMs >= nextPresenceMs_) {
    // Every presence refresh re-reports all hosts held here.
    nextPresenceMs_ = now.monoMs + limits_.presenceRefreshMs;
    std::vector<std::string> ids;
    ids.reserve(hosts_.size());
    for (const auto& [hostId, conn] : hosts_) ids.push_back(hostId);
    store_->RefreshHosts(ids);
  }
  if (now.monoMs < nextHeartbeatMs_) return;
  nextHeartbeatMs_ = now.monoMs + limits_.heartbeatMs;
  store_->Heartbeat();
  // Each instance's liveness is asked once per heartbeat. Three connections routed to the same
  // instance cost one InstanceAlive call.
  std::map<std::string, bool> alive;
  std::vector<ConnId> lost;
  for (auto& [id, c] : conns_) {
    if (c.remote.empty() || c.closing || c.remoteGone) continue;
    auto it = alive.find(c.remote);
    if (it == alive.end()) it = alive.emplace(c.remote, store_->InstanceAlive(c.remote)).first;
    if (!it->second) lost.push_back(id);
  }
  // Closing happens in a second pass because Closed and Drop change conns_. Each id is looked up
  // again, since an earlier close may have removed it.
  for (ConnId id : lost) {
    Conn* c = Find(id);
    if (!c) continue;
    ++counters_.instanceLost;
    c->remoteGone = true;
    LogLine("[server] conn " + std::to_string(id) + " ended: instance " + c->remote + " stopped answering");
    if (c->proxy) {
      Closed(id, now, out);
    } else {
      Send(id, Json{{"type", std::string(sig::kPeerLeft)}}, out);
      Drop(id, 1000, "peer left", out);
    }
  }
}

}  // namespace morvanta::server
