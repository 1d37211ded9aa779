#pragma once
// The signalling hub: identities behind sockets, pairing of a viewer with the
// host it asks for, and the relay of messages between them. Pure logic: the
// network layer reports socket events and carries out the actions the hub
// returns (send a text, close a socket). Not thread-safe; callers serialise.
//
// Several instances share one HubStore. A viewer whose host sits on another
// instance is routed there: its instance checks its hello and then only
// carries its messages to the host's instance, where the pairing runs against
// a stand-in connection (a proxy); what the host's instance sends the proxy
// comes back to the viewer's socket. Messages between instances are JSON
// objects on the store's channels (Remote() takes them in).
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.h"
#include "core/role.h"
#include "server/hub_store.h"
#include "server/ice_servers.h"
#include "server/wrong_password_throttle.h"

namespace morvanta::server {

using ConnId = uint64_t;

// What arrived on a socket: a complete text message, a binary message, a
// message above the size limit (whose content the network layer discarded),
// or a control frame (ping, pong), which counts against the flood limit only.
enum class Incoming { Text, Binary, Oversized, Control };

struct HubAction {
  enum class Kind { Send, Close };
  Kind kind = Kind::Send;
  ConnId conn = 0;
  std::string text;   // kSend: the message; kClose: the close reason
  uint16_t code = 0;  // kClose: the WebSocket close code
};

struct HubLimits {
  size_t maxMessageBytes = 65536;
  int64_t helloTimeoutMs = 10000;
  int floodLimit = 200;  // messages per floodPeriodMs
  int64_t floodPeriodMs = 10000;
  // Wrong passwords, each within the sliding window wrongPasswordBlockMs
  // (the policy is WrongPasswordThrottle's, described in the server's --help):
  int wrongPasswordLimit = 3;        // by one viewer ID against one host
  int networkWrongPasswordLimit = 6; // points from one network (/24, /64) against one host
  int hostWrongPasswordLimit = 20;   // points against one host before only clean viewers may try
  int64_t wrongPasswordBlockMs = 300000;
  int youngWeight = 3;                        // points of a wrong password by a young identity
  int64_t youngIdentitySeconds = 86400;       // identities younger than this are young
  int64_t trustedPartnerSeconds = 30 * 86400; // how long an accepted viewer stays trusted
  // A pairing that has not reached accept ends after this time; a newer
  // viewer's request may replace it once it is replaceAfterMs old.
  int64_t pairingTimeoutMs = 40000;
  int64_t replaceAfterMs = 5000;
  // Instances: how often this one says it is alive and checks the instances
  // its routed connections depend on, and how often it renews its hosts'
  // presence entries.
  int64_t heartbeatMs = 2000;
  int64_t presenceRefreshMs = 20000;
};

struct HubCounters {
  uint64_t relayed = 0;
  uint64_t droppedOversized = 0;
  uint64_t droppedBinary = 0;
  uint64_t droppedMalformed = 0;
  uint64_t droppedNotAllowed = 0;
  uint64_t helloRefused = 0;
  uint64_t helloTimeouts = 0;
  uint64_t offline = 0;
  uint64_t busy = 0;
  uint64_t wrongPassword = 0;
  uint64_t denied = 0;
  uint64_t blocked = 0;
  uint64_t replaced = 0;
  uint64_t pairingsReplaced = 0;
  uint64_t pairingTimeouts = 0;
  uint64_t floodDisconnects = 0;
  uint64_t sessions = 0;
  uint64_t routedViewers = 0;       // viewers whose host sat on another instance
  uint64_t crossInstanceSent = 0;   // messages published to other instances
  uint64_t crossInstanceReceived = 0;
  uint64_t instanceLost = 0;        // routed connections ended because the other instance stopped
};

// Texts of the error messages a viewer receives.
inline constexpr const char kErrOffline[] = "partner is offline";
inline constexpr const char kErrBusy[] = "partner is busy";
inline constexpr const char kErrWrongPassword[] = "wrong password";
inline constexpr const char kErrDenied[] = "the partner denied the connection";
inline constexpr const char kErrBadHello[] = "unknown ID or wrong secret";
inline constexpr const char kErrOtherId[] = "a host may only connect under its own ID";
inline constexpr const char kErrReplaced[] = "another request for the partner replaced this one";
inline constexpr const char kErrNoAnswer[] = "the partner did not answer in time";

class Hub {
 public:
  // True when `secret` belongs to the registered `id`; then also sets
  // `createdUnix` to the identity's registration time.
  using VerifyFn = std::function<bool(std::string_view id, std::string_view secret, int64_t& createdUnix)>;
  using LogFn = std::function<void(std::string_view line)>;

  // Without a store the hub keeps its shared state in memory (one instance).
  Hub(HubLimits limits, IceConfig ice, VerifyFn verify, LogFn log = {}, std::shared_ptr<HubStore> store = nullptr);

  // A WebSocket was accepted for /ws?id=queryId&role=... from a client in
  // `network` (NetworkKey of its address).
  void Open(ConnId conn, Role role, std::string_view queryId, HubTime now, std::string_view network = {});
  void Receive(ConnId conn, Incoming kind, std::string_view text, HubTime now, std::vector<HubAction>& out);
  // The socket has gone (for whatever reason, also after a kClose action).
  void Closed(ConnId conn, HubTime now, std::vector<HubAction>& out);
  // Deadlines: sockets that did not say hello in time, pairings that did not
  // reach accept in time. Call about every 100-500 ms.
  void Tick(HubTime now, std::vector<HubAction>& out);
  // A message from another instance (published to this instance's channel).
  void Remote(std::string_view text, HubTime now, std::vector<HubAction>& out);

  const HubCounters& Counters() const { return counters_; }
  size_t HostCount() const { return hosts_.size(); }
  size_t ViewerCount() const { return viewers_; }
  size_t ConnectionCount() const { return conns_.size() - proxies_.size(); }
  size_t ProxyCount() const { return proxies_.size(); }

 private:
  // Decoy: a viewer whose partner is offline or busy; it is challenged like
  // any other and hears the truth only after its proof.
  enum class Pair { Unpaired, Requested, Challenged, Proved, Session, Decoy };
  struct Conn {
    Role role = Role::Host;
    std::string target;   // the ID of the query
    std::string network;  // the client's network
    std::string dev;      // the authenticated ID
    bool authed = false;
    bool young = false;   // the identity was registered recently
    int64_t pairSinceMs = 0;
    const char* decoyError = nullptr;  // Decoy: the error its proof will get
    bool closing = false;
    ConnId partner = 0;
    Pair pair = Pair::Unpaired;  // kept on the viewer's side of a pair
    double floodTokens = 0;
    int64_t floodLastMs = 0;
    // A routed viewer (its socket here, its host elsewhere) or a proxy (its
    // host here, its socket elsewhere): the other instance, and for a proxy
    // the connection there.
    std::string remote;
    ConnId remoteConn = 0;
    bool proxy = false;
    bool remoteGone = false;  // the other side already knows the connection ended
  };

  void HandleHello(ConnId id, Conn& c, const Json& msg, HubTime now, std::vector<HubAction>& out);
  void FromHost(ConnId id, Conn& c, const std::string& type, Json& msg, HubTime now, std::vector<HubAction>& out);
  void FromViewer(ConnId id, Conn& c, const std::string& type, Json& msg, std::vector<HubAction>& out);
  void PairWithLocalHost(ConnId id, Conn& c, HubTime now, std::vector<HubAction>& out);
  void PairViewer(ConnId id, Conn& c, ConnId hostId, Conn& host, HubTime now, std::vector<HubAction>& out);
  void StartDecoy(ConnId id, Conn& c, const char* error, HubTime now, std::vector<HubAction>& out);
  // Relays `msg` with only the fields its type carries.
  void Forward(ConnId to, const std::string& type, const Json& msg, std::vector<HubAction>& out);
  void SendError(ConnId to, std::string_view text, std::vector<HubAction>& out);
  void Send(ConnId to, const Json& msg, std::vector<HubAction>& out);
  // Closes the socket and undoes its pairing and host entry at once.
  void Drop(ConnId id, uint16_t code, std::string_view reason, std::vector<HubAction>& out);
  void Detach(ConnId id, Conn& c, std::vector<HubAction>& out);
  Conn* Find(ConnId id);
  void Emit(ConnId to, std::string text, std::vector<HubAction>& out);
  void Publish(const std::string& instance, Json msg);
  void RemotePair(const Json& m, const std::string& from, HubTime now, std::vector<HubAction>& out);
  ConnId ProxyOf(const std::string& instance, ConnId remoteConn) const;
  void CheckInstances(HubTime now, std::vector<HubAction>& out);

  static PasswordAsker AskerOf(const Conn& viewer);

  void LogLine(const std::string& line);

  HubLimits limits_;
  IceConfig ice_;
  VerifyFn verify_;
  LogFn log_;
  std::unordered_map<ConnId, Conn> conns_;
  std::unordered_map<std::string, ConnId> hosts_;  // authenticated host sockets by ID
  size_t viewers_ = 0;                             // open viewer sockets
  std::deque<std::pair<int64_t, ConnId>> helloDeadlines_;
  std::deque<std::pair<int64_t, ConnId>> pairingDeadlines_;  // viewers, in time order
  std::shared_ptr<HubStore> store_;
  WrongPasswordThrottle wrongPasswords_;  // its counts in store_
  std::map<std::pair<std::string, ConnId>, ConnId> proxies_;  // (instance, its conn) -> proxy
  ConnId lastProxy_ = 0;
  int64_t nextHeartbeatMs_ = 0;
  int64_t nextPresenceMs_ = 0;
  HubCounters counters_;
};

}  // namespace morvanta::server
