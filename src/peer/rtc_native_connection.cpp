// The peer connection of the native stack (rtc.h's PeerConnection): the
// application's calls go to the connection's Core on the network thread, and
// Core's reports come back as callbacks on the connection's runner. Also the
// stack's entry points: CreatePeerConnection (the ICE servers' host names
// resolved here, since libnice takes addresses only) and Cleanup.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "core/log.h"
#include "peer/rtc.h"
#include "peer/rtc_native.h"
#include "peer/rtc_native_channel.h"
#include "peer/rtc_native_core.h"
#include "peer/rtc_native_dtls.h"
#include "peer/rtc_native_network.h"
#include "peer/rtc_native_runner.h"
#include "peer/rtc_native_sdp.h"

namespace morvanta::rtc::native {
namespace {

using namespace std::chrono_literals;

// The bound on synchronous calls to the network thread. A Call that does not finish within it
// returns empty, and the methods below then report failure or nothing.
constexpr auto kCallBound = 5s;

// Live connections, closed by Cleanup.
struct Live {
  std::mutex mutex;
  std::vector<std::weak_ptr<PeerConnection>> connections;
};
Live& LiveConnections() {
  // Never freed, so Cleanup still finds it during exit.
  static auto* l = new Live;  // outlives static destruction at exit
  return *l;
}

class Connection final : public PeerConnection, public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Network> network, std::shared_ptr<Runner> runner)
      : network_(std::move(network)), runner_(std::move(runner)) {}

  // Stopping the runner drops the callbacks that were still queued. Core is closed on the network
  // thread, where all of its methods run, and the task holds a strong reference to it until it has
  // run.
  ~Connection() override {
    runner_->Stop();
    if (core_) network_->Post([core = core_] { core->Close(); });
  }

  void Start(Configuration config, std::vector<Server> servers, std::shared_ptr<const Certificate> cert) {
    std::weak_ptr<Connection> weak = weak_from_this();
    // Each report hops to the runner with a weak reference, so reports that arrive after the
    // connection is gone are dropped.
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
                // Adopted at once on the network thread, before the runner delivers the channel,
                // so that close() can also mark as closed a channel the application has not been
                // given yet.
                if (auto self = weak.lock()) self->Adopt(ch);
                runner->Post([weak, ch = std::move(ch)] {
                  if (auto self = weak.lock()) self->channel_.Call(ch);
                });
              }};
    // Start must come right after make_shared: weak_from_this needs an owning shared_ptr, and
    // every other method dereferences core_.
    core_ = std::make_shared<Core>(network_, runner_, std::move(config), std::move(servers), std::move(cert),
                                   std::move(sink), partnerMax_);
  }

  void onLocalDescription(DescriptionHandler cb) override { description_.Set(std::move(cb)); }
  void onLocalCandidate(CandidateHandler cb) override { candidate_.Set(std::move(cb)); }
  void onStateChange(StateHandler cb) override { state_.Set(std::move(cb)); }
  void onDataChannel(DataChannelHandler cb) override { channel_.Set(std::move(cb)); }

  std::shared_ptr<DataChannel> createDataChannel(const std::string& label) override {
    // DCEP carries the label length in 16 bits (RFC 8832).
    if (closed_ || label.size() > 0xffff) return nullptr;
    auto ch = std::make_shared<Channel>(label, runner_, network_, core_, partnerMax_);
    Adopt(ch);
    // A channel refused here stays in channels_ only as a weak reference, and it expires there.
    if (!network_->Post([core = core_, ch] { core->OpenChannel(ch); })) return nullptr;
    return ch;
  }

  bool setLocalDescription() override {
    if (closed_) return false;
    // An empty result (time ran out) counts as failure, the same as false.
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
    // Computed before the call, but only stored once Core has accepted the description.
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
    // local_ lives in Core, so this reads it on the network thread.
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
    // Only the first call does the work; after it, every method that checks closed_ refuses.
    if (closed_.exchange(true)) return;
    network_->Post([core = core_] { core->Close(); });
    // The Closed report does not wait for the network thread.
    DeliverClosed();
  }

 private:
  // A partner that announces nothing takes 64 KiB; 0 means no limit of its own.
  static size_t PartnerLimit(std::optional<uint64_t> announced) {
    // No announcement gives 65536 (or kMaxMessageSize if that is smaller), 0 gives
    // kMaxMessageSize, and 262144 gives the smaller of 262144 and kMaxMessageSize.
    if (!announced) return std::min<size_t>(65536, kMaxMessageSize);
    if (*announced == 0) return kMaxMessageSize;
    return static_cast<size_t>(std::min<uint64_t>(*announced, kMaxMessageSize));
  }

  void Adopt(const std::shared_ptr<Channel>& ch) {
    std::lock_guard lock(mutex_);
    // Expired entries are pruned on each adoption, which keeps the list from growing with closed
    // channels.
    std::erase_if(channels_, [](const std::weak_ptr<Channel>& w) { return w.expired(); });
    channels_.push_back(ch);
  }

  void DeliverClosed() {
    std::vector<std::weak_ptr<Channel>> channels;
    {
      std::lock_guard lock(mutex_);
      // The list is taken whole and left empty; createDataChannel refuses after close, so nothing
      // refills it.
      channels.swap(channels_);
    }
    // Every channel posts to this same serial runner, so the connection's Closed is delivered
    // before the channels' closed callbacks.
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
    // A repeated state is dropped: Connected, Connected, Disconnected reaches the handler as
    // Connected, Disconnected.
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
  // SOCK_DGRAM gives one entry per address instead of one per socket type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
  // Frees the list on every return below.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, freeaddrinfo);
  // IPv4 first: the relays we run listen there.
  const addrinfo* pick = nullptr;
  for (const addrinfo* a = found; a; a = a->ai_next)
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  // When there is no IPv4 address, the first entry, an IPv6 one, is used.
  if (!pick) pick = found;
  // INET6_ADDRSTRLEN holds the text of either family.
  char text[INET6_ADDRSTRLEN] = {};
  const void* addr = pick->ai_family == AF_INET
                         ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(pick->ai_addr)->sin_addr)
                         : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(pick->ai_addr)->sin6_addr);
  if (!inet_ntop(pick->ai_family, addr, text, sizeof text)) return std::nullopt;
  return std::string(text);
}

}  // namespace

// Resolution blocks the calling thread, one server after another.
std::shared_ptr<PeerConnection> CreatePeerConnection(const Configuration& config) {
  std::vector<Server> servers;
  for (const auto& s : config.iceServers) {
    // An unresolvable server is left out, and the connection is still made with the others.
    auto ip = Resolve(s.hostname);
    if (!ip) {
      Log("ice", "cannot resolve an ICE server; skipped");
      continue;
    }
    servers.push_back(Server{s, *ip});
  }
  auto cert = MakeCertificate();
  auto network = Network::Acquire();
  // The servers resolved above are discarded when either of these fails.
  if (!cert || !network) return nullptr;
  auto c = std::make_shared<Connection>(network, std::make_shared<Runner>());
  c->Start(config, std::move(servers), std::move(cert));
  auto& live = LiveConnections();
  std::lock_guard lock(live.mutex);
  // Entries of connections already gone are pruned here, so the list stays short.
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
    // The list is taken whole, so connections made during cleanup go into a fresh one.
    live.swap(l.connections);
  }
  for (auto& w : live)
    if (auto c = w.lock()) c->close();
  const bool stopped = Network::StopCurrent(deadline);
  // Both waits share one deadline, so together they stay within `bound`.
  const bool joined = JoinStoppedRunners(deadline);
  return stopped && joined;
}

}  // namespace morvanta::rtc::native
