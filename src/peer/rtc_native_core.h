#pragma once
// The network side of one connection: its ICE agent (libnice), DTLS over the
// agent's one component, the SCTP association of usrsctp over DTLS (RFC 8261)
// and the streams of its data channels. Every method runs on the network
// thread. One object, since the three end together and in one order
// (Teardown); its methods are defined by job:
//   rtc_native_core.cpp  descriptions, DTLS between ICE and SCTP, the
//                        partner's liveness, the end of the connection
//   rtc_native_ice.cpp   the ICE agent: candidates, states, selected pair
//   rtc_native_sctp.cpp  the association: sending, receiving, what SCTP
//                        holds queued, stream resets, channels opened by DCEP
// Internal to the rtc_native*.cpp files.
#include <glib.h>
#include <nice/agent.h>
#include <usrsctp.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "peer/rtc.h"
#include "peer/rtc_native_channel.h"
#include "peer/rtc_native_dtls.h"
#include "peer/rtc_native_network.h"
#include "peer/rtc_native_runner.h"
#include "peer/rtc_native_sdp.h"

namespace morvanta::rtc::native {

inline constexpr uint16_t kSctpPort = 5000;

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

  bool MakeLocalDescription();
  std::optional<Description> LocalDescription() const;
  bool ApplyRemoteDescription(RemoteSession r, bool offer);
  bool AddRemoteCandidate(const Candidate& c);
  std::optional<CandidatePair> SelectedPair();

  void OpenChannel(const std::shared_ptr<Channel>& ch);
  // What SCTP holds unsent beyond its congestion window. Any thread.
  uint64_t TransportQueued() const { return transportQueued_; }
  void Flush(const std::shared_ptr<Channel>& ch);
  void CloseChannel(const std::shared_ptr<Channel>& ch);

  void ShutdownOnNetwork() override;
  // Our local close(): the same, without a state report (close() posts it).
  void Close();
  void OnSctpPacket(const void* data, size_t size) override;

 private:
  // ICE (rtc_native_ice.cpp).
  bool EnsureAgent(bool controlling);
  void BothSet();
  bool Parsable(const std::string& text);
  bool AddCandidateNow(const std::string& text);
  static void OnCandidate(NiceAgent* agent, NiceCandidate* c, gpointer data);
  static void OnComponentState(NiceAgent*, guint, guint component, guint state, gpointer data);
  static void OnReceive(NiceAgent*, guint, guint component, guint len, gchar* buf, gpointer data);
  void SendDatagram(const uint8_t* data, size_t size);
  void ReleaseAgent(const std::shared_ptr<Core>& keep);

  // DTLS, liveness and the end (rtc_native_core.cpp).
  void OnDatagram(const uint8_t* data, size_t size);
  void StartDtls();
  void AfterDtls(Dtls::Status before, Dtls::Status now);
  void StartLiveness();
  void CheckLiveness();
  void ScheduleDtlsTimer();
  // Ends the connection: `state` reported unless it is our own close.
  void Teardown(std::optional<PeerState> state, const std::string& why);

  // SCTP (rtc_native_sctp.cpp).
  void UpdateTransportQueue();
  template <class T>
  bool SetOption(int level, int name, const T& value);
  void StartSctp();
  static void Upcall(struct socket*, void* arg, int);
  void OnSocketEvents();
  void ReadAll();
  void OnNotification(const std::string& bytes);
  void OnAssociationUp();
  void OnStreamReset(uint16_t flags, const std::vector<uint16_t>& sids);
  void ResetStream(const std::shared_ptr<Channel>& ch);
  void RetryResets();
  void OnMessage(uint16_t sid, uint32_t ppid, std::string data);
  void OnDcep(uint16_t sid, const std::string& data);
  int NextSid();
  void EndChannels();
  void CloseSocket();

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

}  // namespace morvanta::rtc::native
