// The peer connection and data channels of the native stack: an ICE agent of
// libnice, DTLS over its one component, an SCTP association of usrsctp over
// DTLS (RFC 8261) and data channels opened by DCEP (RFC 8832). Everything
// below the interface runs on the network thread; our callbacks run on the
// connection's runner.
#include <arpa/inet.h>
#include <netdb.h>
#include <nice/agent.h>
#include <nice/interfaces.h>
#include <sys/socket.h>
#include <usrsctp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <set>

#include "core/log.h"
#include "peer/rtc.h"
#include "peer/rtc_native.h"
#include "peer/rtc_native_dcep.h"
#include "peer/rtc_native_dtls.h"
#include "peer/rtc_native_network.h"
#include "peer/rtc_native_runner.h"
#include "peer/rtc_native_sdp.h"

namespace morvanta::rtc::native {
namespace {

using namespace std::chrono_literals;

constexpr uint16_t kSctpPort = 5000;
constexpr uint16_t kStreams = 1024;
// SCTP packets go into one DTLS record each; this leaves room for the record's
// header and cipher expansion within the 1200-byte datagram.
constexpr uint32_t kSctpMtu = 1200 - 13 - 52;
constexpr int kSctpReceiveBuffer = 4 * 1024 * 1024;
// usrsctp answers SCTP_GET_SNDBUF_USE (bytes queued on the association, sent
// or not, until acknowledged) but its public header leaves it out.
constexpr int kSctpGetSndbufUse = 0x00001101;
struct SctpSndbufUse {
  sctp_assoc_t assocId;
  uint32_t totalSend;
  uint32_t totalReceive;
};
constexpr size_t kMaxEarlyCandidates = 256;
constexpr size_t kMaxHeldDatagrams = 32;
constexpr auto kCallBound = 5s;
constexpr guint kConnectTimeoutMs = 30000;
// A partner that sends nothing for this long is shown as disconnected (as
// libwebrtc did within seconds), and as failed, ending the connection, after
// the longer bound (ICE consent runs out about then too). Heartbeats keep
// datagrams coming every ~2 s from a live partner even when no channel sends.
constexpr gint64 kSilentDisconnectedUs = 5'000'000;
constexpr gint64 kSilentFailedUs = 30'000'000;
constexpr guint kLivenessCheckMs = 250;
// The largest message we take: ours, or a DCEP open with the longest label
// and protocol.
constexpr size_t kMaxIncoming = std::max<size_t>(kMaxMessageSize, 12 + 2 * 65535);

enum class ChannelState { Connecting, Open, Closing, Closed };

struct Outgoing {
  std::string data;
  uint32_t ppid;
  bool user;  // counts in bufferedAmount
};

class Core;

class Channel final : public DataChannel, public std::enable_shared_from_this<Channel> {
 public:
  Channel(std::string label, std::shared_ptr<Runner> runner, std::shared_ptr<Network> network,
          std::weak_ptr<Core> core, std::shared_ptr<const std::atomic<size_t>> partnerMax)
      : label_(std::move(label)),
        runner_(std::move(runner)),
        network_(std::move(network)),
        core_(std::move(core)),
        partnerMax_(std::move(partnerMax)) {}

  void onOpen(OpenHandler cb) override { open_.Set(std::move(cb)); }
  void onClosed(ClosedHandler cb) override { closed_.Set(std::move(cb)); }
  void onMessage(MessageHandler cb) override { message_.Set(std::move(cb)); }
  void onBufferedAmountLow(BufferedAmountLowHandler cb) override { low_.Set(std::move(cb)); }

  bool send(std::string_view data, bool binary) override {
    if (data.size() > kMaxMessageSize || data.size() > partnerMax_->load()) return false;
    if (state_ != ChannelState::Open) return false;
    {
      std::lock_guard lock(queueMutex_);
      if (buffered_ + data.size() > kMaxBufferedAmount) return false;
      // An empty message travels as one zero byte (RFC 8831 6.6).
      queue_.push_back(Outgoing{data.empty() ? std::string(1, '\0') : std::string(data),
                                PpidFor(binary, data.empty()), true});
      buffered_ += data.size();
    }
    RequestFlush();
    return true;
  }
  bool isOpen() const override { return state_ == ChannelState::Open; }
  std::string label() const override { return label_; }
  uint64_t bufferedAmount() const override { return buffered_; }
  uint64_t transportQueuedAmount() const override;
  void setBufferedAmountLowThreshold(uint64_t bytes) override { lowThreshold_ = bytes; }
  void close() override;

  // Network thread.
  void QueueControl(std::string message) {
    std::lock_guard lock(queueMutex_);
    queue_.push_back(Outgoing{std::move(message), kPpidDcep, false});
  }
  // The first message waiting, or nullptr. Only the network thread removes
  // messages, so the reference stays valid while others add to the queue.
  const Outgoing* Front() {
    std::lock_guard lock(queueMutex_);
    return queue_.empty() ? nullptr : &queue_.front();
  }
  void PopFront() {
    bool low = false;
    {
      std::lock_guard lock(queueMutex_);
      const Outgoing& o = queue_.front();
      const uint64_t size = o.user && o.ppid != kPpidStringEmpty && o.ppid != kPpidBinaryEmpty ? o.data.size() : 0;
      const uint64_t before = buffered_;
      buffered_ -= size;
      const uint64_t threshold = lowThreshold_;
      low = size > 0 && before > threshold && buffered_ <= threshold;
      queue_.pop_front();
    }
    if (low) Post([](Channel& c) { c.low_.Call(); });
  }
  bool QueueEmpty() {
    std::lock_guard lock(queueMutex_);
    return queue_.empty();
  }
  void DropQueue() {
    std::lock_guard lock(queueMutex_);
    queue_.clear();
    buffered_ = 0;
  }

  void MarkOpen() {
    ChannelState expected = ChannelState::Connecting;
    if (!state_.compare_exchange_strong(expected, ChannelState::Open)) return;
    Post([](Channel& c) { c.open_.Call(); });
  }
  void MarkClosed() {
    state_ = ChannelState::Closed;
    if (closedPosted_.exchange(true)) return;
    Post([](Channel& c) { c.closed_.Call(); });
  }
  void Deliver(std::string data, bool binary) {
    Post([data = std::move(data), binary](Channel& c) { c.message_.Call(std::string_view(data), binary); });
  }
  ChannelState State() const { return state_; }

  std::atomic<int> sid{-1};
  bool outgoingReset = false;  // network thread only

 private:
  void RequestFlush();
  template <class Fn>
  void Post(Fn fn) {
    runner_->Post([weak = weak_from_this(), fn = std::move(fn)]() mutable {
      if (auto self = weak.lock()) fn(*self);
    });
  }

  const std::string label_;
  const std::shared_ptr<Runner> runner_;
  const std::shared_ptr<Network> network_;
  const std::weak_ptr<Core> core_;
  const std::shared_ptr<const std::atomic<size_t>> partnerMax_;

  std::atomic<ChannelState> state_{ChannelState::Connecting};
  std::atomic<bool> closedPosted_{false};
  std::atomic<bool> flushPosted_{false};
  std::atomic<uint64_t> lowThreshold_{0};

  std::mutex queueMutex_;  // guards the two below
  std::deque<Outgoing> queue_;
  std::atomic<uint64_t> buffered_{0};  // written under queueMutex_

  Slot<OpenHandler> open_;
  Slot<ClosedHandler> closed_;
  Slot<MessageHandler> message_;
  Slot<BufferedAmountLowHandler> low_;
};

// Where the network side reports to the connection; each posts to the runner.
struct Sink {
  std::function<void(Description)> description;
  std::function<void(PeerState)> state;
  std::function<void(Candidate)> candidate;
  std::function<void(std::shared_ptr<Channel>)> channel;
};

struct Server {
  IceServer server;
  std::string ip;  // resolved
};

struct NiceFree {
  void operator()(NiceAgent* a) const { g_object_unref(a); }
};

bool IsLoopback(const std::string& ip) { return ip.starts_with("127.") || ip == "::1"; }

// The network side of one connection. Every method runs on the network thread.
class Core final : public NetworkClient, public std::enable_shared_from_this<Core> {
 public:
  Core(std::shared_ptr<Network> network, std::shared_ptr<Runner> runner, Configuration config,
       std::vector<Server> servers, std::shared_ptr<const Certificate> cert, Sink sink,
       std::shared_ptr<std::atomic<size_t>> partnerMax)
      : network_(std::move(network)),
        runner_(std::move(runner)),
        config_(std::move(config)),
        servers_(std::move(servers)),
        cert_(std::move(cert)),
        sink_(std::move(sink)),
        partnerMax_(std::move(partnerMax)),
        sessionId_(g_random_int()) {}

  bool MakeLocalDescription() {
    if (ended_ || localSet_) return false;
    if (!EnsureAgent(/*controlling=*/!remoteSet_)) return false;
    gchar* ufrag = nullptr;
    gchar* pwd = nullptr;
    if (!nice_agent_get_local_credentials(agent_.get(), stream_, &ufrag, &pwd)) return false;
    local_.type = remoteSet_ ? "answer" : "offer";
    local_.sessionId = sessionId_;
    local_.iceUfrag = ufrag;
    local_.icePwd = pwd;
    g_free(ufrag);
    g_free(pwd);
    local_.sha256 = cert_->sha256;
    local_.setup = !remoteSet_ ? DtlsSetup::ActPass : (dtlsClient_ ? DtlsSetup::Active : DtlsSetup::Passive);
    local_.sctpPort = kSctpPort;
    local_.maxMessageSize = kMaxMessageSize;
    localSet_ = true;
    // Delivered before gathering starts: the candidates follow it one by one
    // (the agent reports host candidates from inside the gathering call).
    sink_.description(Description{local_.type, BuildSessionDescription(local_)});
    if (!nice_agent_gather_candidates(agent_.get(), stream_)) {
      Log("ice", "cannot gather candidates");
      return false;
    }
    gathering_ = true;
    if (remoteSet_) BothSet();
    return true;
  }

  std::optional<Description> LocalDescription() const {
    if (!localSet_) return std::nullopt;
    return Description{local_.type, BuildSessionDescription(local_)};
  }

  bool ApplyRemoteDescription(RemoteSession r, bool offer) {
    if (ended_ || remoteSet_) return false;
    if (offer == localSet_) return false;  // an offer after ours, or an answer to none
    if (!offer && r.setup == DtlsSetup::ActPass) return false;  // an answer picks a role
    // The side that is not active is the DTLS server.
    dtlsClient_ = offer ? r.setup != DtlsSetup::Active : r.setup == DtlsSetup::Passive;
    if (!EnsureAgent(/*controlling=*/!offer)) return false;
    if (!nice_agent_set_remote_credentials(agent_.get(), stream_, r.iceUfrag.c_str(), r.icePwd.c_str())) return false;
    auto weak = weak_from_this();
    dtls_ = Dtls::Create(cert_, dtlsClient_, [weak](const uint8_t* data, size_t size) {
      if (auto self = weak.lock()) self->SendDatagram(data, size);
    });
    if (!dtls_) return false;
    dtls_->SetRemoteFingerprints(r.fingerprints);
    remoteSctpPort_ = r.sctpPort;
    for (auto& c : r.candidates) pendingCandidates_.push_back(std::move(c));
    remoteEndOfCandidates_ = r.endOfCandidates;
    remoteMid_ = r.mid;
    remoteSet_ = true;
    // Datagrams that came before we could check them.
    auto held = std::move(held_);
    held_.clear();
    for (const auto& d : held) OnDatagram(reinterpret_cast<const uint8_t*>(d.data()), d.size());
    if (localSet_) BothSet();
    return true;
  }

  bool AddRemoteCandidate(const Candidate& c) {
    if (ended_) return false;
    if (!c.mid.empty() && remoteSet_ && !remoteMid_.empty() && c.mid != remoteMid_) return false;
    if (agent_ && !Parsable(c.candidate)) return false;
    if (!remoteSet_ || !gathering_) {
      if (pendingCandidates_.size() >= kMaxEarlyCandidates) return false;
      pendingCandidates_.push_back(c.candidate);
      return true;
    }
    return AddCandidateNow(c.candidate);
  }

  std::optional<CandidatePair> SelectedPair() {
    if (!agent_ || ended_) return std::nullopt;
    NiceCandidate* local = nullptr;
    NiceCandidate* remote = nullptr;
    if (!nice_agent_get_selected_pair(agent_.get(), stream_, 1, &local, &remote) || !local || !remote)
      return std::nullopt;
    return CandidatePair{InfoOf(local), InfoOf(remote)};
  }

  void OpenChannel(const std::shared_ptr<Channel>& ch) {
    if (ended_) {
      ch->MarkClosed();
      return;
    }
    if (!sctpUp_) {
      waiting_.push_back(ch);
      return;
    }
    const int sid = NextSid();
    if (sid < 0) {
      Log("dc", "no stream left for a channel");
      ch->MarkClosed();
      return;
    }
    ch->sid = sid;
    channels_[static_cast<uint16_t>(sid)] = ch;
    ch->QueueControl(BuildDcepOpen(DcepOpen{kReliable, 0, 0, ch->label(), ""}));
    Flush(ch);
  }

  // What SCTP holds unsent beyond its congestion window. Any thread.
  uint64_t TransportQueued() const { return transportQueued_; }

  void Flush(const std::shared_ptr<Channel>& ch) {
    if (!sock_ || !sctpUp_ || ch->sid < 0 || ch->State() == ChannelState::Closed) return;
    while (const Outgoing* o = ch->Front()) {
      sctp_sendv_spa spa{};
      spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
      spa.sendv_sndinfo.snd_sid = static_cast<uint16_t>(ch->sid);
      spa.sendv_sndinfo.snd_ppid = htonl(o->ppid);
      const ssize_t n = usrsctp_sendv(sock_, o->data.data(), o->data.size(), nullptr, 0, &spa, sizeof spa,
                                      SCTP_SENDV_SPA, 0);
      if (n < 0) {
        if (errno == EWOULDBLOCK || errno == EAGAIN) {
          blocked_ = true;  // flushed again when the socket can take more
          UpdateTransportQueue();
          return;
        }
        Log("dc", std::string("send failed: ") + std::strerror(errno));
      }
      ch->PopFront();
    }
    if (ch->State() == ChannelState::Closing) ResetStream(ch);
  }

  void CloseChannel(const std::shared_ptr<Channel>& ch) {
    if (ch->sid < 0) {
      // Never opened: nothing to tell the partner.
      std::erase(waiting_, ch);
      ch->DropQueue();
      ch->MarkClosed();
      return;
    }
    // Messages already queued go first (RFC 8831 6.7), then the reset.
    Flush(ch);
  }

  void ShutdownOnNetwork() override { Teardown(std::nullopt, {}); }

  // Our local close(): the same, without a state report (close() posts it).
  void Close() { Teardown(std::nullopt, {}); }

  void OnSctpPacket(const void* data, size_t size) override {
    if (dtls_) dtls_->Send(data, size);
  }

 private:
  static CandidateInfo InfoOf(const NiceCandidate* c) {
    CandidateInfo info{"unknown", ""};
    switch (c->type) {
      case NICE_CANDIDATE_TYPE_HOST:
        info.type = "host";
        break;
      case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE:
        info.type = "srflx";
        break;
      case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE:
        info.type = "prflx";
        break;
      case NICE_CANDIDATE_TYPE_RELAYED:
        info.type = "relay";
        break;
    }
    char ip[NICE_ADDRESS_STRING_LEN] = {};
    nice_address_to_string(&c->addr, ip);
    std::string host = ip;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    info.address = host + ":" + std::to_string(nice_address_get_port(&c->addr));
    return info;
  }

  bool EnsureAgent(bool controlling) {
    if (agent_) return true;
    auto options = static_cast<NiceAgentOption>(NICE_AGENT_OPTION_ICE_TRICKLE |
                                                NICE_AGENT_OPTION_CONSENT_FRESHNESS);
    agent_.reset(nice_agent_new_full(network_->Context(), NICE_COMPATIBILITY_RFC5245, options));
    if (!agent_) return false;
    NiceAgent* a = agent_.get();
    const bool relay = config_.iceTransportPolicy == TransportPolicy::Relay;
    // UDP only, as our peers expect; no UPnP probing, which delays gathering.
    g_object_set(a, "controlling-mode", controlling ? TRUE : FALSE, "ice-tcp", FALSE, "upnp", FALSE, "force-relay",
                 relay ? TRUE : FALSE, nullptr);
    for (const auto& s : servers_) {
      if (s.server.type == IceServer::Type::Stun) {
        // The agent takes one STUN server.
        g_object_set(a, "stun-server", s.ip.c_str(), "stun-server-port", guint{s.server.port}, nullptr);
        break;
      }
    }
    stream_ = nice_agent_add_stream(a, 1);
    if (stream_ == 0) return false;
    nice_agent_set_stream_name(a, stream_, "application");
    for (const auto& s : servers_) {
      if (s.server.type != IceServer::Type::Turn) continue;
      NiceRelayType type = NICE_RELAY_TYPE_TURN_UDP;
      if (s.server.relayType == IceServer::RelayType::TurnTcp) type = NICE_RELAY_TYPE_TURN_TCP;
      if (s.server.relayType == IceServer::RelayType::TurnTls) {
        // libnice's TLS relay does not authenticate the server; not used.
        Log("ice", "skipping a TURN server over TLS");
        continue;
      }
      nice_agent_set_relay_info(a, stream_, 1, s.ip.c_str(), s.server.port, s.server.username.c_str(),
                                s.server.password.c_str(), type);
    }
    const bool anyPort = config_.portRangeBegin <= 1024 && config_.portRangeEnd == 65535;
    if (!anyPort && config_.portRangeBegin <= config_.portRangeEnd)
      nice_agent_set_port_range(a, stream_, 1, config_.portRangeBegin, config_.portRangeEnd);
    auto addLocal = [a](const char* ip) {
      NiceAddress addr;
      nice_address_init(&addr);
      if (nice_address_set_from_string(&addr, ip)) nice_agent_add_local_address(a, &addr);
    };
    if (config_.loopbackOnly) {
      addLocal("127.0.0.1");
    } else if (std::any_of(servers_.begin(), servers_.end(), [](const Server& s) { return IsLoopback(s.ip); })) {
      // libnice leaves loopback out of the addresses it finds itself, and a
      // relay on this machine is reached from there only: list every address.
      GList* ips = nice_interfaces_get_local_ips(TRUE);
      for (GList* i = ips; i; i = i->next) addLocal(static_cast<const char*>(i->data));
      g_list_free_full(ips, g_free);
    }
    g_signal_connect(a, "new-candidate-full", G_CALLBACK(&Core::OnCandidate), this);
    g_signal_connect(a, "component-state-changed", G_CALLBACK(&Core::OnComponentState), this);
    nice_agent_attach_recv(a, stream_, 1, network_->Context(), &Core::OnReceive, this);
    address_ = network_->Register(shared_from_this());
    return true;
  }

  // Both descriptions are in: checks start, remote candidates go in.
  void BothSet() {
    sink_.state(PeerState::Connecting);
    auto pending = std::move(pendingCandidates_);
    pendingCandidates_.clear();
    for (const auto& c : pending) AddCandidateNow(c);
    if (remoteEndOfCandidates_) nice_agent_peer_candidate_gathering_done(agent_.get(), stream_);
    connectTimer_ = g_timeout_source_new(kConnectTimeoutMs);
    g_source_set_callback(
        connectTimer_,
        [](gpointer self) -> gboolean {
          auto* core = static_cast<Core*>(self);
          g_source_unref(core->connectTimer_);
          core->connectTimer_ = nullptr;
          if (!core->sctpUp_) core->Teardown(PeerState::Failed, "not connected in time");
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(connectTimer_, network_->Context());
  }

  static std::string CandidateLine(const std::string& text) {
    return text.starts_with("a=") ? text : "a=" + text;
  }

  bool Parsable(const std::string& text) {
    NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(agent_.get(), stream_, CandidateLine(text).c_str());
    if (c) nice_candidate_free(c);
    return c != nullptr;
  }

  bool AddCandidateNow(const std::string& text) {
    NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(agent_.get(), stream_, CandidateLine(text).c_str());
    if (!c) {
      Log("ice", "unreadable remote candidate");
      return false;
    }
    if (c->component_id != 1) {  // an RTCP component: nothing of ours uses it
      nice_candidate_free(c);
      return true;
    }
    GSList* list = g_slist_append(nullptr, c);
    const int added = nice_agent_set_remote_candidates(agent_.get(), stream_, 1, list);
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
    return added >= 0;
  }

  static void OnCandidate(NiceAgent* agent, NiceCandidate* c, gpointer data) {
    auto* self = static_cast<Core*>(data);
    if (self->ended_ || c->component_id != 1) return;
    // The relay-only policy keeps relayed candidates only.
    if (self->config_.iceTransportPolicy == TransportPolicy::Relay && c->type != NICE_CANDIDATE_TYPE_RELAYED) return;
    gchar* sdp = nice_agent_generate_local_candidate_sdp(agent, c);
    if (!sdp) return;
    std::string text = sdp;
    g_free(sdp);
    if (text.starts_with("a=")) text.erase(0, 2);
    // The transport in lower case, as browsers write it ("UDP" from the agent).
    const size_t first = text.find(' ');
    const size_t second = first == std::string::npos ? first : text.find(' ', first + 1);
    const size_t third = second == std::string::npos ? second : text.find(' ', second + 1);
    if (third != std::string::npos)
      for (size_t i = second + 1; i < third; ++i) text[i] = static_cast<char>(g_ascii_tolower(text[i]));
    self->local_.candidates.push_back(text);
    self->sink_.candidate(Candidate{text, self->local_.mid});
  }

  static void OnComponentState(NiceAgent*, guint, guint component, guint state, gpointer data) {
    auto* self = static_cast<Core*>(data);
    if (component != 1 || self->ended_) return;
    if (state == NICE_COMPONENT_STATE_CONNECTED || state == NICE_COMPONENT_STATE_READY) {
      self->StartDtls();
    } else if (state == NICE_COMPONENT_STATE_FAILED) {
      // As libwebrtc did: an established connection shows disconnected before
      // it fails, so whoever ends a session on the first sees a lost partner.
      if (self->sctpUp_ && !self->silent_) {
        self->silent_ = true;
        self->sink_.state(PeerState::Disconnected);
      }
      self->Teardown(PeerState::Failed, "ICE failed");
    }
  }

  static void OnReceive(NiceAgent*, guint, guint component, guint len, gchar* buf, gpointer data) {
    auto* self = static_cast<Core*>(data);
    if (component != 1 || len == 0) return;
    self->OnDatagram(reinterpret_cast<const uint8_t*>(buf), len);
  }

  void OnDatagram(const uint8_t* data, size_t size) {
    if (ended_) return;
    // DTLS records start with a content type of 20 to 63 (RFC 7983).
    if (data[0] < 20 || data[0] > 63) return;
    lastHeardUs_ = g_get_monotonic_time();
    if (silent_) {
      silent_ = false;
      Log("pc", "partner heard again");
      sink_.state(PeerState::Connected);
    }
    if (!dtls_) {
      if (held_.size() < kMaxHeldDatagrams) held_.emplace_back(reinterpret_cast<const char*>(data), size);
      return;
    }
    auto self = shared_from_this();  // a failure below tears down but must not free us
    std::vector<std::string> packets;
    const auto before = dtls_->status();
    const auto status = dtls_->Receive(data, size, [&](const uint8_t* p, size_t n) {
      packets.emplace_back(reinterpret_cast<const char*>(p), n);
    });
    AfterDtls(before, status);
    for (const auto& p : packets) {
      if (ended_ || !sock_) break;
      usrsctp_conninput(reinterpret_cast<void*>(address_), p.data(), p.size(), 0);
    }
  }

  void StartDtls() {
    if (dtlsStarted_ || !dtls_) return;
    dtlsStarted_ = true;
    const auto before = dtls_->status();
    AfterDtls(before, dtls_->Start());
  }

  void AfterDtls(Dtls::Status before, Dtls::Status now) {
    if (now == Dtls::Status::Connected && before != Dtls::Status::Connected) {
      sink_.state(PeerState::Connected);
      StartLiveness();
      StartSctp();
    } else if (now == Dtls::Status::Failed) {
      Teardown(PeerState::Failed, "DTLS: " + dtls_->error());
      return;
    } else if (now == Dtls::Status::Closed && before != Dtls::Status::Closed) {
      Teardown(PeerState::Disconnected, "closed by the partner");
      return;
    }
    ScheduleDtlsTimer();
  }

  // Watches how long the partner has been silent once DTLS is up.
  void StartLiveness() {
    if (liveTimer_) return;
    lastHeardUs_ = lastCheckUs_ = g_get_monotonic_time();
    liveTimer_ = g_timeout_source_new(kLivenessCheckMs);
    // Below the sockets: what has arrived is read before silence is judged.
    g_source_set_priority(liveTimer_, G_PRIORITY_LOW);
    g_source_set_callback(
        liveTimer_,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<Core*>(data);
          auto keep = self->shared_from_this();
          self->CheckLiveness();
          return G_SOURCE_CONTINUE;  // a teardown inside has destroyed the source
        },
        this, nullptr);
    g_source_attach(liveTimer_, network_->Context());
  }

  // What SCTP holds beyond its congestion window: bytes that wait to be sent
  // and that no channel's bufferedAmount counts. Network thread.
  void UpdateTransportQueue() {
    if (!sock_ || !sctpUp_) return;
    SctpSndbufUse use{};
    socklen_t useLen = sizeof use;
    sctp_status status{};
    socklen_t statusLen = sizeof status;
    if (usrsctp_getsockopt(sock_, IPPROTO_SCTP, kSctpGetSndbufUse, &use, &useLen) != 0 ||
        usrsctp_getsockopt(sock_, IPPROTO_SCTP, SCTP_STATUS, &status, &statusLen) != 0)
      return;
    const uint64_t window = status.sstat_primary.spinfo_cwnd;
    transportQueued_ = use.totalSend > window ? use.totalSend - window : 0;
  }

  void CheckLiveness() {
    if (ended_) return;
    UpdateTransportQueue();
    const gint64 now = g_get_monotonic_time();
    // A thread that did not run (a loaded machine) heard nothing either: the
    // time it stood still does not count as the partner's silence.
    const gint64 stood = now - lastCheckUs_ - gint64{kLivenessCheckMs} * 1000;
    if (stood > 500'000) lastHeardUs_ += stood;
    lastCheckUs_ = now;
    const gint64 silence = now - lastHeardUs_;
    if (silence >= kSilentFailedUs) {
      Teardown(PeerState::Failed, "partner silent for " + std::to_string(silence / 1'000'000) + " s");
    } else if (silence >= kSilentDisconnectedUs && !silent_) {
      silent_ = true;
      Log("pc", "partner silent for " + std::to_string(silence / 1'000'000) + " s");
      sink_.state(PeerState::Disconnected);
    }
  }

  void ScheduleDtlsTimer() {
    if (dtlsTimer_) {
      g_source_destroy(dtlsTimer_);
      g_source_unref(dtlsTimer_);
      dtlsTimer_ = nullptr;
    }
    if (!dtls_ || ended_) return;
    const auto next = dtls_->NextTimeout();
    if (!next) return;
    dtlsTimer_ = g_timeout_source_new(static_cast<guint>(std::max<int64_t>(next->count(), 1)));
    g_source_set_callback(
        dtlsTimer_,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<Core*>(data);
          auto keep = self->shared_from_this();
          g_source_unref(self->dtlsTimer_);
          self->dtlsTimer_ = nullptr;
          const auto before = self->dtls_->status();
          self->AfterDtls(before, self->dtls_->HandleTimeout());
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(dtlsTimer_, network_->Context());
  }

  void SendDatagram(const uint8_t* data, size_t size) {
    if (!agent_) return;
    nice_agent_send(agent_.get(), stream_, 1, static_cast<guint>(size), reinterpret_cast<const gchar*>(data));
  }

  template <class T>
  bool SetOption(int level, int name, const T& value) {
    return usrsctp_setsockopt(sock_, level, name, &value, sizeof value) == 0;
  }

  void StartSctp() {
    sock_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
    if (!sock_) {
      Teardown(PeerState::Failed, "cannot create the SCTP socket");
      return;
    }
    usrsctp_set_non_blocking(sock_, 1);
    usrsctp_set_upcall(sock_, &Core::Upcall, reinterpret_cast<void*>(address_));
    linger lingerOff{1, 0};  // close aborts at once: the connection is ending anyway
    sctp_assoc_value reset{SCTP_ALL_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
    const int on = 1;
    sctp_initmsg init{};
    init.sinit_num_ostreams = kStreams;
    init.sinit_max_instreams = kStreams;
    // A large receive buffer only helps throughput; the send buffer is the
    // caller's choice (see Configuration), never below two of the largest
    // message.
    const int sendBuffer = static_cast<int>(
        std::clamp<size_t>(config_.transportSendBuffer, 2 * kMaxMessageSize, kMaxBufferedAmount));
    if (!SetOption(SOL_SOCKET, SO_SNDBUF, sendBuffer) || !SetOption(SOL_SOCKET, SO_RCVBUF, kSctpReceiveBuffer))
      Log("dc", "SCTP buffers left at their default size");
    bool ok = SetOption(SOL_SOCKET, SO_LINGER, lingerOff) && SetOption(IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset) &&
              SetOption(IPPROTO_SCTP, SCTP_RECVRCVINFO, on) && SetOption(IPPROTO_SCTP, SCTP_NODELAY, on) &&
              SetOption(IPPROTO_SCTP, SCTP_INITMSG, init);
    for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT}) {
      sctp_event event{};
      event.se_assoc_id = SCTP_ALL_ASSOC;
      event.se_type = type;
      event.se_on = 1;
      ok = ok && SetOption(IPPROTO_SCTP, SCTP_EVENT, event);
    }
    sockaddr_conn local{};
    local.sconn_family = AF_CONN;
    local.sconn_port = htons(kSctpPort);
    local.sconn_addr = reinterpret_cast<void*>(address_);
    sockaddr_conn remote = local;
    remote.sconn_port = htons(remoteSctpPort_);
    ok = ok && usrsctp_bind(sock_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    if (ok && usrsctp_connect(sock_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 &&
        errno != EINPROGRESS)
      ok = false;
    if (!ok) Teardown(PeerState::Failed, std::string("cannot start SCTP: ") + std::strerror(errno));
  }

  static void Upcall(struct socket*, void* arg, int) {
    // Inside usrsctp: come back later, outside its locks.
    NetworkClient* client = nullptr;
    // The upcall runs on the network thread, in a call of ours into usrsctp.
    if (Network* network = Network::OnThisThread()) client = network->Client(reinterpret_cast<uintptr_t>(arg));
    auto* self = static_cast<Core*>(client);
    if (!self || self->eventsPosted_) return;
    self->eventsPosted_ = true;
    self->network_->Post([weak = self->weak_from_this()] {
      if (auto core = weak.lock()) core->OnSocketEvents();
    });
  }

  void OnSocketEvents() {
    eventsPosted_ = false;
    if (!sock_ || ended_) return;
    auto keep = shared_from_this();
    const int events = usrsctp_get_events(sock_);
    if (events & SCTP_EVENT_READ) ReadAll();
    if (ended_) return;
    if ((events & SCTP_EVENT_WRITE) && blocked_) {
      blocked_ = false;
      auto channels = channels_;
      for (auto& [sid, ch] : channels) Flush(ch);
    }
    UpdateTransportQueue();
    RetryResets();
  }

  void ReadAll() {
    if (buffer_.size() < 65536) buffer_.resize(65536);
    while (sock_ && !ended_) {
      sctp_rcvinfo info{};
      socklen_t infoLen = sizeof info;
      unsigned int infoType = 0;
      int flags = 0;
      sockaddr_conn from{};
      socklen_t fromLen = sizeof from;
      const ssize_t n = usrsctp_recvv(sock_, buffer_.data(), buffer_.size(), reinterpret_cast<sockaddr*>(&from),
                                      &fromLen, &info, &infoLen, &infoType, &flags);
      if (n < 0) {
        if (errno != EWOULDBLOCK && errno != EAGAIN) Teardown(PeerState::Disconnected, "SCTP read failed");
        return;
      }
      if (n == 0) {
        Teardown(PeerState::Disconnected, "SCTP association ended");
        return;
      }
      const std::string_view chunk(buffer_.data(), static_cast<size_t>(n));
      if (flags & MSG_NOTIFICATION) {
        notification_.append(chunk);
        if (flags & MSG_EOR) {
          OnNotification(notification_);
          notification_.clear();
        }
        continue;
      }
      if (infoType != SCTP_RECVV_RCVINFO) continue;
      auto& partial = partial_[info.rcv_sid];
      if (!partial.overflow) {
        if (partial.data.size() + chunk.size() > kMaxIncoming) {
          partial.overflow = true;
          partial.data.clear();
        } else {
          partial.data.append(chunk);
        }
      }
      if (!(flags & MSG_EOR)) continue;
      Partial whole = std::move(partial);
      partial_.erase(info.rcv_sid);
      if (whole.overflow) {
        Log("dc", "dropped a message larger than we accept");
        continue;
      }
      OnMessage(info.rcv_sid, ntohl(info.rcv_ppid), std::move(whole.data));
    }
  }

  void OnNotification(const std::string& bytes) {
    using Header = decltype(sctp_notification::sn_header);
    if (bytes.size() < sizeof(Header)) return;
    Header header;
    std::memcpy(&header, bytes.data(), sizeof header);
    if (header.sn_type == SCTP_ASSOC_CHANGE && bytes.size() >= sizeof(sctp_assoc_change)) {
      sctp_assoc_change change;
      std::memcpy(&change, bytes.data(), sizeof change);
      switch (change.sac_state) {
        case SCTP_COMM_UP:
          OnAssociationUp();
          break;
        case SCTP_COMM_LOST:
        case SCTP_SHUTDOWN_COMP:
          Teardown(PeerState::Disconnected, "SCTP association ended");
          break;
        case SCTP_CANT_STR_ASSOC:
          Teardown(PeerState::Failed, "SCTP association failed");
          break;
        default:
          break;
      }
    } else if (header.sn_type == SCTP_STREAM_RESET_EVENT && bytes.size() >= sizeof(sctp_stream_reset_event)) {
      sctp_stream_reset_event event;
      std::memcpy(&event, bytes.data(), sizeof event);
      const size_t length = std::min<size_t>(event.strreset_length, bytes.size());
      const size_t listed = length > sizeof event ? (length - sizeof event) / sizeof(uint16_t) : 0;
      std::vector<uint16_t> sids(listed);
      std::memcpy(sids.data(), bytes.data() + sizeof event, listed * sizeof(uint16_t));
      OnStreamReset(event.strreset_flags, sids);
    }
  }

  void OnAssociationUp() {
    if (sctpUp_) return;
    sctpUp_ = true;
    // A fixed path MTU: the DTLS datagrams stay within theirs, no probing.
    sctp_paddrparams params{};
    sockaddr_conn remote{};
    remote.sconn_family = AF_CONN;
    remote.sconn_port = htons(remoteSctpPort_);
    remote.sconn_addr = reinterpret_cast<void*>(address_);
    std::memcpy(&params.spp_address, &remote, sizeof remote);
    params.spp_pathmtu = kSctpMtu;
    params.spp_flags = SPP_PMTUD_DISABLE;
    if (!SetOption(IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, params)) Log("dc", "cannot fix the SCTP path MTU");
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto& ch : waiting) {
      if (ch->State() == ChannelState::Closing) {
        ch->MarkClosed();
        continue;
      }
      OpenChannel(ch);
    }
  }

  void OnStreamReset(uint16_t flags, const std::vector<uint16_t>& sids) {
    if (flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) {
      // Ours was refused for now (another in progress): try again.
      if (flags & SCTP_STREAM_RESET_OUTGOING_SSN)
        for (uint16_t sid : sids) resetPending_.insert(sid);
      RetryResets();
      return;
    }
    for (uint16_t sid : sids) {
      auto it = channels_.find(sid);
      if (it == channels_.end()) continue;
      auto ch = it->second;
      if (flags & SCTP_STREAM_RESET_INCOMING_SSN) {
        // The partner closed: answer with our own reset (RFC 8831 6.7).
        ch->DropQueue();
        ResetStream(ch);
        ch->MarkClosed();
        channels_.erase(it);
        partial_.erase(sid);
      } else if (flags & SCTP_STREAM_RESET_OUTGOING_SSN) {
        ch->MarkClosed();
      }
    }
    RetryResets();
  }

  void ResetStream(const std::shared_ptr<Channel>& ch) {
    if (ch->outgoingReset || ch->sid < 0) return;
    ch->outgoingReset = true;
    resetPending_.insert(static_cast<uint16_t>(ch->sid));
    RetryResets();
  }

  void RetryResets() {
    if (resetPending_.empty() || !sock_ || !sctpUp_) return;
    std::vector<uint16_t> sids(resetPending_.begin(), resetPending_.end());
    std::vector<uint8_t> buf(sizeof(sctp_reset_streams) + sids.size() * sizeof(uint16_t));
    sctp_reset_streams head{};
    head.srs_assoc_id = SCTP_ALL_ASSOC;
    head.srs_flags = SCTP_STREAM_RESET_OUTGOING;
    head.srs_number_streams = static_cast<uint16_t>(sids.size());
    std::memcpy(buf.data(), &head, sizeof head);
    std::memcpy(buf.data() + sizeof head, sids.data(), sids.size() * sizeof(uint16_t));
    if (usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, buf.data(), static_cast<socklen_t>(buf.size())) ==
        0)
      resetPending_.clear();
  }

  void OnMessage(uint16_t sid, uint32_t ppid, std::string data) {
    if (ppid == kPpidDcep) {
      OnDcep(sid, data);
      return;
    }
    auto it = channels_.find(sid);
    if (it == channels_.end()) return;  // no channel opened there
    auto& ch = it->second;
    const auto payload = ClassifyPpid(ppid);
    if (!payload) return;  // a PPID no data channel uses today
    // Data before the acknowledgement means the partner took our open.
    ch->MarkOpen();
    if (ch->State() != ChannelState::Open && ch->State() != ChannelState::Closing) return;
    if (payload->empty) data.clear();
    ch->Deliver(std::move(data), payload->binary);
  }

  void OnDcep(uint16_t sid, const std::string& data) {
    const auto parsed = ParseDcep(data);
    if (!parsed.message) {
      Log("dc", "unreadable channel message: " + parsed.error);
      return;
    }
    auto it = channels_.find(sid);
    if (parsed.message->kind == DcepMessage::Kind::Ack) {
      if (it != channels_.end()) it->second->MarkOpen();
      return;
    }
    // An open: the partner's streams have the other parity (RFC 8832 6).
    if (it != channels_.end() || (sid % 2 == 0) == dtlsClient_ || sid >= kStreams) {
      Log("dc", "refused an open on stream " + std::to_string(sid));
      return;
    }
    auto ch = std::make_shared<Channel>(parsed.message->open.label, runner_, network_, weak_from_this(), partnerMax_);
    ch->sid = sid;
    channels_[sid] = ch;
    ch->QueueControl(BuildDcepAck());
    // Queued before the channel's own events.
    sink_.channel(ch);
    ch->MarkOpen();
    Flush(ch);
  }

  int NextSid() {
    // Even streams for the DTLS client, odd for the server (RFC 8832 6).
    for (int sid = dtlsClient_ ? 0 : 1; sid < kStreams; sid += 2)
      if (!channels_.count(static_cast<uint16_t>(sid)) && !usedSids_.count(sid)) {
        usedSids_.insert(sid);
        return sid;
      }
    return -1;
  }

  // Ends the connection: `state` reported unless it is our own close.
  void Teardown(std::optional<PeerState> state, const std::string& why) {
    if (ended_) return;
    ended_ = true;
    auto keep = shared_from_this();
    if (state) {
      Log("pc", "connection ends: " + why);
      sink_.state(*state);
    }
    for (auto& [sid, ch] : channels_) {
      ch->DropQueue();
      ch->MarkClosed();
    }
    for (auto& ch : waiting_) ch->MarkClosed();
    channels_.clear();
    waiting_.clear();
    for (GSource** timer : {&dtlsTimer_, &connectTimer_, &liveTimer_}) {
      if (!*timer) continue;
      g_source_destroy(*timer);
      g_source_unref(*timer);
      *timer = nullptr;
    }
    if (sock_) {
      usrsctp_set_upcall(sock_, nullptr, nullptr);
      usrsctp_close(sock_);  // sends the ABORT through DTLS, still here
      sock_ = nullptr;
    }
    if (dtls_) dtls_->Close();
    if (agent_) {
      g_signal_handlers_disconnect_by_data(agent_.get(), this);
      // We may be inside one of the agent's callbacks: it goes later, and we
      // stay until its receive callback is ours no more.
      std::shared_ptr<NiceAgent> agent(agent_.release(), NiceFree());
      const bool relays = std::any_of(servers_.begin(), servers_.end(),
                                      [](const Server& s) { return s.server.type == IceServer::Type::Turn; });
      auto release = [agent, stream = stream_, context = network_->Context(), keep, relays] {
        // Still read (and drop) what arrives: a socket left unread keeps its
        // source ready, and the loop would spin until the agent goes.
        nice_agent_attach_recv(agent.get(), stream, 1, context, [](NiceAgent*, guint, guint, guint, gchar*, gpointer) {},
                               nullptr);
        if (!relays) return;
        // Frees the allocations on the relays; the agent lives until that is done.
        g_object_ref(agent.get());
        nice_agent_close_async(
            agent.get(), [](GObject* source, GAsyncResult*, gpointer) { g_object_unref(source); }, nullptr);
      };
      if (!network_->Post(release)) release();  // the network stops: not inside a callback
    }
    dtls_.reset();
    if (address_) network_->Unregister(address_);
  }

  struct Partial {
    std::string data;
    bool overflow = false;
  };

  const std::shared_ptr<Network> network_;
  const std::shared_ptr<Runner> runner_;  // for the channels the partner opens
  const Configuration config_;
  const std::vector<Server> servers_;
  const std::shared_ptr<const Certificate> cert_;
  const Sink sink_;
  const std::shared_ptr<std::atomic<size_t>> partnerMax_;
  std::atomic<uint64_t> transportQueued_{0};
  const uint64_t sessionId_;

  std::unique_ptr<NiceAgent, NiceFree> agent_;
  guint stream_ = 0;
  uintptr_t address_ = 0;
  LocalSession local_;
  std::string remoteMid_;
  bool localSet_ = false, remoteSet_ = false, gathering_ = false, remoteEndOfCandidates_ = false;
  std::vector<std::string> pendingCandidates_;
  std::vector<std::string> held_;
  std::unique_ptr<Dtls> dtls_;
  bool dtlsClient_ = false, dtlsStarted_ = false;
  GSource* dtlsTimer_ = nullptr;
  GSource* connectTimer_ = nullptr;
  GSource* liveTimer_ = nullptr;
  gint64 lastHeardUs_ = 0;
  gint64 lastCheckUs_ = 0;
  bool silent_ = false;  // Disconnected shown for silence, not yet heard again
  struct socket* sock_ = nullptr;
  uint16_t remoteSctpPort_ = kSctpPort;
  bool sctpUp_ = false, blocked_ = false, eventsPosted_ = false, ended_ = false;
  std::map<uint16_t, std::shared_ptr<Channel>> channels_;
  std::vector<std::shared_ptr<Channel>> waiting_;  // made before the association was up
  std::set<int> usedSids_;
  std::set<uint16_t> resetPending_;
  std::map<uint16_t, Partial> partial_;
  std::string notification_;
  std::vector<char> buffer_;
};

void Channel::RequestFlush() {
  if (flushPosted_.exchange(true)) return;
  network_->Post([weak = weak_from_this(), core = core_] {
    auto self = weak.lock();
    if (!self) return;
    self->flushPosted_ = false;
    if (auto c = core.lock()) c->Flush(self);
  });
}

uint64_t Channel::transportQueuedAmount() const {
  auto core = core_.lock();
  return core ? core->TransportQueued() : 0;
}

void Channel::close() {
  ChannelState s = state_;
  while (s == ChannelState::Connecting || s == ChannelState::Open) {
    if (state_.compare_exchange_weak(s, ChannelState::Closing)) break;
  }
  if (s != ChannelState::Connecting && s != ChannelState::Open) return;
  const bool posted = network_->Post([weak = weak_from_this(), core = core_] {
    auto self = weak.lock();
    if (!self) return;
    if (auto c = core.lock()) {
      c->CloseChannel(self);
    } else {
      self->MarkClosed();
    }
  });
  if (!posted) MarkClosed();
}

// Live connections, closed by Cleanup.
struct Live {
  std::mutex mutex;
  std::vector<std::weak_ptr<PeerConnection>> connections;
};
Live& LiveConnections() {
  static auto* l = new Live;  // outlives static destruction at exit
  return *l;
}

class Connection final : public PeerConnection, public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Network> network, std::shared_ptr<Runner> runner)
      : network_(std::move(network)), runner_(std::move(runner)) {}

  ~Connection() override {
    runner_->Stop();
    if (core_) network_->Post([core = core_] { core->Close(); });
  }

  void Start(Configuration config, std::vector<Server> servers, std::shared_ptr<const Certificate> cert) {
    std::weak_ptr<Connection> weak = weak_from_this();
    Sink sink{[weak, runner = runner_](Description d) {
                runner->Post([weak, d = std::move(d)] {
                  if (auto self = weak.lock()) self->description_.Call(d);
                });
              },
              [weak, runner = runner_](PeerState s) {
                runner->Post([weak, s] {
                  if (auto self = weak.lock()) self->DeliverState(s);
                });
              },
              [weak, runner = runner_](Candidate c) {
                runner->Post([weak, c = std::move(c)] {
                  if (auto self = weak.lock()) self->candidate_.Call(c);
                });
              },
              [weak, runner = runner_](std::shared_ptr<Channel> ch) {
                if (auto self = weak.lock()) self->Adopt(ch);
                runner->Post([weak, ch = std::move(ch)] {
                  if (auto self = weak.lock()) self->channel_.Call(ch);
                });
              }};
    core_ = std::make_shared<Core>(network_, runner_, std::move(config), std::move(servers), std::move(cert),
                                   std::move(sink), partnerMax_);
  }

  void onLocalDescription(DescriptionHandler cb) override { description_.Set(std::move(cb)); }
  void onLocalCandidate(CandidateHandler cb) override { candidate_.Set(std::move(cb)); }
  void onStateChange(StateHandler cb) override { state_.Set(std::move(cb)); }
  void onDataChannel(DataChannelHandler cb) override { channel_.Set(std::move(cb)); }

  std::shared_ptr<DataChannel> createDataChannel(const std::string& label) override {
    if (closed_ || label.size() > 0xffff) return nullptr;
    auto ch = std::make_shared<Channel>(label, runner_, network_, core_, partnerMax_);
    Adopt(ch);
    if (!network_->Post([core = core_, ch] { core->OpenChannel(ch); })) return nullptr;
    return ch;
  }

  bool setLocalDescription() override {
    if (closed_) return false;
    auto ok = network_->Call<bool>([core = core_] { return core->MakeLocalDescription(); }, kCallBound);
    return ok && *ok;
  }

  bool setRemoteDescription(const Description& d) override {
    if (closed_ || (d.type != "offer" && d.type != "answer")) return false;
    auto parsed = ParseSessionDescription(d.sdp);
    if (!parsed.session) {
      Log("pc", "unusable remote description: " + parsed.error);
      return false;
    }
    const size_t partnerMax = PartnerLimit(parsed.session->maxMessageSize);
    const bool offer = d.type == "offer";
    auto ok = network_->Call<bool>(
        [core = core_, s = std::move(*parsed.session), offer]() mutable {
          return core->ApplyRemoteDescription(std::move(s), offer);
        },
        kCallBound);
    if (!ok || !*ok) return false;
    *partnerMax_ = partnerMax;
    std::lock_guard lock(mutex_);
    remote_ = d;
    return true;
  }

  bool addRemoteCandidate(const Candidate& c) override {
    if (closed_ || c.candidate.size() > 1024) return false;
    auto ok = network_->Call<bool>([core = core_, c] { return core->AddRemoteCandidate(c); }, kCallBound);
    return ok && *ok;
  }

  std::optional<Description> localDescription() const override {
    auto d = network_->Call<std::optional<Description>>([core = core_] { return core->LocalDescription(); },
                                                        kCallBound);
    return d ? *d : std::nullopt;
  }

  std::optional<Description> remoteDescription() const override {
    std::lock_guard lock(mutex_);
    return remote_;
  }

  std::optional<CandidatePair> getSelectedCandidatePair() override {
    if (closed_) return std::nullopt;
    auto p = network_->Call<std::optional<CandidatePair>>([core = core_] { return core->SelectedPair(); }, 1s);
    return p ? *p : std::nullopt;
  }

  void close() override {
    if (closed_.exchange(true)) return;
    network_->Post([core = core_] { core->Close(); });
    DeliverClosed();
  }

 private:
  // A partner that announces nothing takes 64 KiB; 0 means no limit of its own.
  static size_t PartnerLimit(std::optional<uint64_t> announced) {
    if (!announced) return std::min<size_t>(65536, kMaxMessageSize);
    if (*announced == 0) return kMaxMessageSize;
    return static_cast<size_t>(std::min<uint64_t>(*announced, kMaxMessageSize));
  }

  void Adopt(const std::shared_ptr<Channel>& ch) {
    std::lock_guard lock(mutex_);
    std::erase_if(channels_, [](const std::weak_ptr<Channel>& w) { return w.expired(); });
    channels_.push_back(ch);
  }

  void DeliverClosed() {
    std::vector<std::weak_ptr<Channel>> channels;
    {
      std::lock_guard lock(mutex_);
      channels.swap(channels_);
    }
    runner_->Post([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->DeliverState(PeerState::Closed);
    });
    for (auto& w : channels)
      if (auto ch = w.lock()) ch->MarkClosed();
  }

  // Runner thread.
  void DeliverState(PeerState s) {
    // Each change once; after Closed nothing more.
    if (lastState_ == s || lastState_ == PeerState::Closed) return;
    lastState_ = s;
    state_.Call(s);
  }

  const std::shared_ptr<Network> network_;
  const std::shared_ptr<Runner> runner_;
  std::shared_ptr<Core> core_;
  const std::shared_ptr<std::atomic<size_t>> partnerMax_ =
      std::make_shared<std::atomic<size_t>>(PartnerLimit(std::nullopt));
  std::atomic<bool> closed_{false};

  mutable std::mutex mutex_;  // guards the two below
  std::optional<Description> remote_;
  std::vector<std::weak_ptr<Channel>> channels_;

  PeerState lastState_ = PeerState::New;  // runner thread only

  Slot<DescriptionHandler> description_;
  Slot<CandidateHandler> candidate_;
  Slot<StateHandler> state_;
  Slot<DataChannelHandler> channel_;
};

// Host names of ICE servers to addresses (libnice takes addresses only).
std::optional<std::string> Resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, freeaddrinfo);
  // IPv4 first: the relays we run listen there.
  const addrinfo* pick = nullptr;
  for (const addrinfo* a = found; a; a = a->ai_next)
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  if (!pick) pick = found;
  char text[INET6_ADDRSTRLEN] = {};
  const void* addr = pick->ai_family == AF_INET
                         ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(pick->ai_addr)->sin_addr)
                         : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(pick->ai_addr)->sin6_addr);
  if (!inet_ntop(pick->ai_family, addr, text, sizeof text)) return std::nullopt;
  return std::string(text);
}

}  // namespace

std::shared_ptr<PeerConnection> CreatePeerConnection(const Configuration& config) {
  std::vector<Server> servers;
  for (const auto& s : config.iceServers) {
    auto ip = Resolve(s.hostname);
    if (!ip) {
      Log("ice", "cannot resolve an ICE server; skipped");
      continue;
    }
    servers.push_back(Server{s, *ip});
  }
  auto cert = MakeCertificate();
  auto network = Network::Acquire();
  if (!cert || !network) return nullptr;
  auto c = std::make_shared<Connection>(network, std::make_shared<Runner>());
  c->Start(config, std::move(servers), std::move(cert));
  auto& live = LiveConnections();
  std::lock_guard lock(live.mutex);
  std::erase_if(live.connections, [](const std::weak_ptr<PeerConnection>& w) { return w.expired(); });
  live.connections.push_back(c);
  return c;
}

bool Cleanup(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::vector<std::weak_ptr<PeerConnection>> live;
  {
    auto& l = LiveConnections();
    std::lock_guard lock(l.mutex);
    live.swap(l.connections);
  }
  for (auto& w : live)
    if (auto c = w.lock()) c->close();
  const bool stopped = Network::StopCurrent(deadline);
  const bool joined = JoinStoppedRunners(deadline);
  return stopped && joined;
}

}  // namespace morvanta::rtc::native
