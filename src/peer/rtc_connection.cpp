// The peer connection of the adapter over libwebrtc.
#include <api/jsep.h>
#include <api/peer_connection_interface.h>
#include <api/stats/rtc_stats_collector_callback.h>
#include <api/stats/rtcstats_objects.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "core/log.h"
#include "peer/rtc.h"
#include "peer/rtc_channel.h"
#include "peer/rtc_dispatcher.h"
#include "peer/rtc_runtime.h"

namespace morvanta::rtc {
namespace detail {
namespace {

using webrtc::PeerConnectionInterface;
using Clock = std::chrono::steady_clock;

// libwebrtc answers within milliseconds; these only bound a stuck library.
constexpr auto kDescriptionWait = std::chrono::seconds(5);
// Bounds getSelectedCandidatePair.
constexpr auto kStatsWait = std::chrono::seconds(1);

std::string IceUrl(const IceServer& s) {
  const std::string hostPort = s.hostname + ":" + std::to_string(s.port);
  if (s.type == IceServer::Type::Stun) return "stun:" + hostPort;
  switch (s.relayType) {
    case IceServer::RelayType::TurnTcp:
      return "turn:" + hostPort + "?transport=tcp";
    case IceServer::RelayType::TurnTls:
      // TLS relays are always reached over TCP.
      return "turns:" + hostPort + "?transport=tcp";
    case IceServer::RelayType::TurnUdp:
      break;
  }
  // TurnUdp, and any value the switch does not name, gets the UDP URL.
  return "turn:" + hostPort + "?transport=udp";
}

PeerConnectionInterface::RTCConfiguration LibraryConfiguration(const Configuration& c) {
  PeerConnectionInterface::RTCConfiguration out;
  out.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
  for (const auto& s : c.iceServers) {
    PeerConnectionInterface::IceServer server;
    server.urls.push_back(IceUrl(s));
    server.username = s.username;
    server.password = s.password;
    out.servers.push_back(std::move(server));
  }
  out.type = c.iceTransportPolicy == TransportPolicy::Relay ? PeerConnectionInterface::kRelay
                                                            : PeerConnectionInterface::kAll;
  // ICE over UDP only, as the peers expect (libwebrtc would gather TCP too).
  out.tcp_candidate_policy = PeerConnectionInterface::kTcpCandidatePolicyDisabled;
  // The full range means "any port": leave the choice to the system rather
  // than probing upwards from 1024.
  const bool anyPort = c.portRangeBegin <= 1024 && c.portRangeEnd == 65535;
  // A reversed range, such as 50100 to 50000, is ignored and the system picks the port.
  if (!anyPort && c.portRangeBegin <= c.portRangeEnd) {
    out.port_allocator_config.min_port = c.portRangeBegin;
    out.port_allocator_config.max_port = c.portRangeEnd;
  }
  return out;
}

std::optional<Description> ToDescription(const webrtc::SessionDescriptionInterface* d) {
  if (!d) return std::nullopt;
  Description out;
  out.type = webrtc::SdpTypeToString(d->GetType());
  // Null when there is no description yet, or when it cannot be serialised.
  if (!d->ToString(&out.sdp)) return std::nullopt;
  return out;
}

// A result that a libwebrtc callback fills in later, possibly after the
// waiter gave up; shared so that the late write is harmless.
template <class T>
struct Pending {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<T> value;

  void Set(T v) {
    std::lock_guard lock(mutex);
    value = std::move(v);
    ready.notify_all();
  }
  std::optional<T> Wait(Clock::duration bound) {
    std::unique_lock lock(mutex);
    ready.wait_for(lock, bound, [&] { return value.has_value(); });
    // Empty after a timeout; callers turn that into failure with value_or.
    return value;
  }
};

class DescriptionObserver : public webrtc::SetLocalDescriptionObserverInterface,
                            public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  explicit DescriptionObserver(std::function<void(bool)> done) : done_(std::move(done)) {}
  void OnSetLocalDescriptionComplete(webrtc::RTCError error) override { Finish(error); }
  void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override { Finish(error); }

 private:
  // One observer serves both description calls; a rejection is logged and then reported as false.
  void Finish(const webrtc::RTCError& error) {
    if (!error.ok()) Log("pc", std::string("description rejected: ") + error.message());
    done_(error.ok());
  }
  std::function<void(bool)> done_;
};

CandidateInfo InfoOf(const webrtc::RTCStats* stats) {
  CandidateInfo info{"unknown", ""};
  if (!stats) return info;
  // Local and remote candidate stats share this layout.
  const auto& c = static_cast<const webrtc::RTCIceCandidateStats&>(*stats);
  if (c.candidate_type.is_defined()) {
    const std::string& t = *c.candidate_type;
    // Any other type reported by the library stays "unknown".
    if (t == "host" || t == "srflx" || t == "prflx" || t == "relay") info.type = t;
  }
  std::string ip = c.address.is_defined() ? *c.address : c.ip.is_defined() ? *c.ip : std::string();
  // IPv6 addresses are bracketed, so "::1" on port 5000 becomes "[::1]:5000"; the address stays
  // empty when the IP or the port is missing.
  if (ip.find(':') != std::string::npos) ip = "[" + ip + "]";
  if (!ip.empty() && c.port.is_defined()) info.address = ip + ":" + std::to_string(*c.port);
  return info;
}

class StatsCallback : public webrtc::RTCStatsCollectorCallback {
 public:
  explicit StatsCallback(std::shared_ptr<Pending<std::optional<CandidatePair>>> out) : out_(std::move(out)) {}
  void OnStatsDelivered(const ::rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
    std::optional<CandidatePair> pair;
    // The first transport with a complete selected pair wins.
    for (const auto* transport : report->GetStatsOfType<webrtc::RTCTransportStats>()) {
      if (!transport->selected_candidate_pair_id.is_defined()) continue;
      const auto* p = report->Get(*transport->selected_candidate_pair_id);
      if (!p || p->type() != webrtc::RTCIceCandidatePairStats::kType) continue;
      const auto& cp = p->cast_to<webrtc::RTCIceCandidatePairStats>();
      if (!cp.local_candidate_id.is_defined() || !cp.remote_candidate_id.is_defined()) continue;
      pair = CandidatePair{InfoOf(report->Get(*cp.local_candidate_id)), InfoOf(report->Get(*cp.remote_candidate_id))};
      break;
    }
    // Set even when no pair was found, so the waiter returns at once instead of waiting out
    // kStatsWait.
    out_->Set(std::move(pair));
  }

 private:
  std::shared_ptr<Pending<std::optional<CandidatePair>>> out_;
};

class Connection final : public PeerConnection, public LibraryOwner, public std::enable_shared_from_this<Connection> {
 public:
  Connection() : dispatcher_(std::make_shared<Dispatcher>()) {}
  ~Connection() override {
    // Stopping the dispatcher drops callbacks still queued for this connection.
    Unregister(this);
    dispatcher_->Stop();
  }

  bool Start(const Configuration& config) {
    // pc_ is set only on success; until then Library() returns null and every method fails.
    auto pc = CreateLibraryConnection(LibraryConfiguration(config), config.loopbackOnly, &observer_, this);
    if (!pc) return false;
    std::lock_guard lock(mutex_);
    pc_ = std::move(pc);
    return true;
  }

  void onLocalDescription(DescriptionHandler cb) override { description_.Set(std::move(cb)); }
  void onLocalCandidate(CandidateHandler cb) override { candidate_.Set(std::move(cb)); }
  void onStateChange(StateHandler cb) override { state_.Set(std::move(cb)); }
  void onDataChannel(DataChannelHandler cb) override { channel_.Set(std::move(cb)); }

  std::shared_ptr<DataChannel> createDataChannel(const std::string& label) override {
    CallGuard guard;
    if (!guard) return nullptr;
    auto pc = Library();
    if (!pc) return nullptr;
    webrtc::DataChannelInit init;  // reliable, ordered, negotiated in-band
    auto result = pc->CreateDataChannelOrError(label, &init);
    if (!result.ok()) {
      Log("dc", std::string("cannot create channel: ") + result.error().message());
      return nullptr;
    }
    auto channel = std::make_shared<Channel>(result.MoveValue(), dispatcher_, partnerMaxMessage_);
    // Adopt fails once ReleaseLibrary has taken pc_. Attaching only after adoption lets Release
    // always find the channel.
    if (!Adopt(channel)) return nullptr;
    channel->Attach();
    return channel;
  }

  bool setLocalDescription() override {
    CallGuard guard;
    if (!guard) return false;
    auto pc = Library();
    if (!pc) return false;
    auto done = std::make_shared<Pending<bool>>();
    auto observer = ::rtc::make_ref_counted<DescriptionObserver>(
        [done, weak = weak_from_this(), dispatcher = dispatcher_](bool ok) {
          // On the signalling thread: hand the reading of the description to
          // the dispatcher, ahead of the candidates that follow it.
          if (ok) {
            // Posted before done is set, so the description reaches the dispatcher ahead of the
            // candidates gathered after it.
            dispatcher->Post([weak] {
              if (auto self = weak.lock()) self->DeliverLocalDescription();
            });
          }
          done->Set(ok);
        });
    pc->SetLocalDescription(::rtc::scoped_refptr<webrtc::SetLocalDescriptionObserverInterface>(observer));
    // After a timeout this returns false, yet a late success still delivers the description.
    return done->Wait(kDescriptionWait).value_or(false);
  }

  bool setRemoteDescription(const Description& d) override {
    // Parsed before taking the guard, so malformed input never reaches the library.
    auto type = webrtc::SdpTypeFromString(d.type);
    if (!type) return false;
    webrtc::SdpParseError error;
    auto desc = webrtc::CreateSessionDescription(*type, d.sdp, &error);
    if (!desc) {
      Log("pc", "unreadable remote description: " + error.description);
      return false;
    }
    CallGuard guard;
    if (!guard) return false;
    auto pc = Library();
    if (!pc) return false;
    auto done = std::make_shared<Pending<bool>>();
    auto observer = ::rtc::make_ref_counted<DescriptionObserver>([done](bool ok) { done->Set(ok); });
    pc->SetRemoteDescription(std::move(desc),
                             ::rtc::scoped_refptr<webrtc::SetRemoteDescriptionObserverInterface>(observer));
    // The partner limit and the early candidates are only applied once the library has accepted
    // the description.
    if (!done->Wait(kDescriptionWait).value_or(false)) return false;
    *partnerMaxMessage_ = PartnerMaxMessageSize(d.sdp);
    // Candidates that came before the description.
    std::vector<Candidate> early;
    {
      std::lock_guard lock(earlyMutex_);
      // Once this is set under earlyMutex_, candidates arriving concurrently go straight to the
      // library instead of into the buffer being flushed. The results of adding the flushed
      // candidates are ignored.
      remoteSet_ = true;
      early.swap(earlyCandidates_);
    }
    for (const auto& c : early) AddCandidate(*pc, c);
    return true;
  }

  bool addRemoteCandidate(const Candidate& c) override {
    CallGuard guard;
    if (!guard) return false;
    auto pc = Library();
    if (!pc) return false;
    {
      // libwebrtc refuses candidates before the remote description; keep them.
      std::lock_guard lock(earlyMutex_);
      if (!remoteSet_) {
        // At most kMaxEarlyCandidates are buffered; beyond that the candidate is refused. A
        // buffered candidate reports true, though the library has not seen it yet.
        if (earlyCandidates_.size() >= kMaxEarlyCandidates) return false;
        earlyCandidates_.push_back(c);
        return true;
      }
    }
    return AddCandidate(*pc, c);
  }

  std::optional<Description> localDescription() const override {
    CallGuard guard;
    if (!guard) return std::nullopt;
    auto pc = Library();
    std::optional<Description> d;
    // The description is read on the signalling thread.
    if (pc) RunOnSignalingThread([&] { d = ToDescription(pc->local_description()); });
    // libwebrtc writes no size when it is left at 64 KiB; we take 256 KiB
    // messages, and a standard peer that reads no size sends at most 64 KiB.
    if (d) d->sdp = AnnounceMaxMessageSize(d->sdp, kMaxMessageSize);
    return d;
  }

  std::optional<Description> remoteDescription() const override {
    CallGuard guard;
    if (!guard) return std::nullopt;
    auto pc = Library();
    std::optional<Description> d;
    if (pc) RunOnSignalingThread([&] { d = ToDescription(pc->remote_description()); });
    return d;
  }

  std::optional<CandidatePair> getSelectedCandidatePair() override {
    CallGuard guard;
    if (!guard) return std::nullopt;
    auto pc = Library();
    if (!pc) return std::nullopt;
    auto result = std::make_shared<Pending<std::optional<CandidatePair>>>();
    pc->GetStats(::rtc::make_ref_counted<StatsCallback>(result).get());
    // Empty when the stats do not arrive within kStatsWait or name no selected pair.
    return result->Wait(kStatsWait).value_or(std::nullopt);
  }

  void close() override {
    {
      CallGuard guard;
      if (!guard) return;
      if (auto pc = Library()) pc->Close();
    }
    // The guard scope ends before posting. PostState skips Closed if the library already reported
    // it, and PostClosed delivers each channel's onClosed only once.
    PostState(PeerState::Closed);
    for (const auto& c : Channels()) c->PostClosed();
  }

  // LibraryOwner, under the runtime's life lock.
  void CloseLibrary() override {
    if (auto pc = Library()) pc->Close();
  }
  void ReleaseLibrary(Deferred& later) override {
    ::rtc::scoped_refptr<PeerConnectionInterface> pc;
    std::vector<std::shared_ptr<Channel>> channels;
    {
      std::lock_guard lock(mutex_);
      // Both are moved out under mutex_, so a second call finds nothing. Channels are released
      // outside the lock because their observers take it through Library().
      pc = std::move(pc_);
      channels.swap(channels_);
    }
    for (auto& c : channels) {
      c->Release();
      later.push_back(std::move(c));  // its handlers may hold the last reference to a connection
    }
    // Closed is posted only by the call that actually dropped the connection.
    if (pc) PostState(PeerState::Closed);
  }

 private:
  // Caps the memory held for candidates that arrive before the remote description.
  static constexpr size_t kMaxEarlyCandidates = 256;

  class Observer : public webrtc::PeerConnectionObserver {
   public:
    explicit Observer(Connection* owner) : owner_(owner) {}
    // All on the signalling thread.
    void OnSignalingChange(PeerConnectionInterface::SignalingState) override {}
    void OnIceGatheringChange(PeerConnectionInterface::IceGatheringState) override {}
    void OnConnectionChange(PeerConnectionInterface::PeerConnectionState s) override {
      // Relies on libwebrtc's connection states being numbered like PeerState, New through Closed.
      owner_->PostState(static_cast<PeerState>(static_cast<int>(s)));
    }
    void OnIceCandidate(const webrtc::IceCandidateInterface* c) override {
      Candidate out;
      if (!c || !c->ToString(&out.candidate)) return;
      out.mid = c->sdp_mid();
      // Candidates without text are dropped. Those kept go through the dispatcher, after any
      // description queued earlier.
      owner_->Post([out = std::move(out)](Connection& self) { self.candidate_.Call(out); });
    }
    void OnDataChannel(::rtc::scoped_refptr<webrtc::DataChannelInterface> dc) override {
      auto channel = std::make_shared<Channel>(std::move(dc), owner_->dispatcher_, owner_->partnerMaxMessage_);
      // A channel arriving after ReleaseLibrary is not adopted and is never announced.
      if (!owner_->Adopt(channel)) return;
      // Queued before the channel's own events, which Attach starts.
      owner_->Post([channel](Connection& self) { self.channel_.Call(channel); });
      channel->Attach();
    }

   private:
    Connection* owner_;
  };

  template <class Fn>
  void Post(Fn fn) {
    // The weak reference lets tasks still queued for a destroyed connection do nothing.
    dispatcher_->Post([weak = weak_from_this(), fn = std::move(fn)]() mutable {
      if (auto self = weak.lock()) fn(*self);
    });
  }

  void PostState(PeerState s) {
    Post([s](Connection& self) {
      // A state is reported once, even when both libwebrtc and close() tell it.
      if (self.lastState_ == s) return;
      self.lastState_ = s;
      self.state_.Call(s);
    });
  }

  void DeliverLocalDescription() {
    // Rereads the description through localDescription, so the handler gets the rewritten
    // max-message-size.
    if (auto d = localDescription()) description_.Call(*d);
  }

  bool AddCandidate(PeerConnectionInterface& pc, const Candidate& c) {
    webrtc::SdpParseError error;
    std::unique_ptr<webrtc::IceCandidateInterface> candidate(
        webrtc::CreateIceCandidate(c.mid.empty() ? "0" : c.mid, 0, c.candidate, &error));
    if (!candidate) {
      Log("pc", "unreadable remote candidate: " + error.description);
      return false;
    }
    return pc.AddIceCandidate(candidate.get());
  }

  bool Adopt(const std::shared_ptr<Channel>& channel) {
    std::lock_guard lock(mutex_);
    // Refused once the library connection has been released, so no channel outlives the release
    // unreleased.
    if (!pc_) return false;
    channels_.push_back(channel);
    return true;
  }

  std::vector<std::shared_ptr<Channel>> Channels() const {
    std::lock_guard lock(mutex_);
    return channels_;
  }

  ::rtc::scoped_refptr<PeerConnectionInterface> Library() const {
    std::lock_guard lock(mutex_);
    return pc_;
  }

  // The one ordered queue for this connection's callbacks and those of its channels.
  const std::shared_ptr<Dispatcher> dispatcher_;
  // What the partner's description accepts; shared with every channel.
  const std::shared_ptr<std::atomic<size_t>> partnerMaxMessage_ =
      std::make_shared<std::atomic<size_t>>(PartnerMaxMessageSize(""));
  // Lives as long as the Connection; the library holds only a raw pointer to it.
  Observer observer_{this};

  // Guards the two below; taken on the signalling thread too, so never held
  // across a call into libwebrtc.
  mutable std::mutex mutex_;
  ::rtc::scoped_refptr<PeerConnectionInterface> pc_;
  std::vector<std::shared_ptr<Channel>> channels_;

  // Separate from mutex_ so buffering never contends with library lookups.
  std::mutex earlyMutex_;
  bool remoteSet_ = false;
  std::vector<Candidate> earlyCandidates_;

  // Written and read only inside dispatcher tasks, so it needs no lock.
  PeerState lastState_ = PeerState::New;  // dispatcher thread only

  // Each slot serialises setting with calling, as the header's threading contract requires.
  HandlerSlot<DescriptionHandler> description_;
  HandlerSlot<CandidateHandler> candidate_;
  HandlerSlot<StateHandler> state_;
  HandlerSlot<DataChannelHandler> channel_;
};

}  // namespace
}  // namespace detail

std::shared_ptr<PeerConnection> CreatePeerConnection(const Configuration& config) {
  auto c = std::make_shared<detail::Connection>();
  // A failed start returns nullptr and the half-built connection is destroyed here.
  if (!c->Start(config)) return nullptr;
  return c;
}

}  // namespace morvanta::rtc
