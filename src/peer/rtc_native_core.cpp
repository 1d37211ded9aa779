// The network side of one connection, where its pieces meet: the local and
// remote descriptions (they set up the ICE agent and DTLS), DTLS between the
// ICE component and SCTP (records in, SCTP packets out, its retransmission
// timer), the partner's liveness once DTLS is up, and the end of it all in
// one order (Teardown). The ICE agent is in rtc_native_ice.cpp, the SCTP
// association in rtc_native_sctp.cpp.
#include <nice/agent.h>
#include <usrsctp.h>

#include <algorithm>

#include "core/log.h"
#include "peer/rtc_native_core.h"

namespace morvanta::rtc::native {
namespace {

constexpr size_t kMaxHeldDatagrams = 32;
// A partner that sends nothing for this long is shown as disconnected (as
// libwebrtc did within seconds), and as failed, ending the connection, after
// the longer bound, the expiry of ICE consent: we stop sending to a partner
// that stopped answering. Heartbeats keep datagrams coming every ~2 s from a
// live partner even when no channel sends.
constexpr gint64 kSilentDisconnectedUs = 5'000'000;
constexpr gint64 kSilentFailedUs = 30'000'000;
constexpr guint kLivenessCheckMs = 250;

}  // namespace

bool Core::MakeLocalDescription() {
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

std::optional<Description> Core::LocalDescription() const {
  if (!localSet_) return std::nullopt;
  return Description{local_.type, BuildSessionDescription(local_)};
}

bool Core::ApplyRemoteDescription(RemoteSession r, bool offer) {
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

void Core::ShutdownOnNetwork() { Teardown(std::nullopt, {}); }

void Core::Close() { Teardown(std::nullopt, {}); }

void Core::OnSctpPacket(const void* data, size_t size) {
  if (dtls_) dtls_->Send(data, size);
}

void Core::OnDatagram(const uint8_t* data, size_t size) {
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

void Core::StartDtls() {
  if (dtlsStarted_ || !dtls_) return;
  dtlsStarted_ = true;
  const auto before = dtls_->status();
  AfterDtls(before, dtls_->Start());
}

void Core::AfterDtls(Dtls::Status before, Dtls::Status now) {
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
void Core::StartLiveness() {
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

void Core::CheckLiveness() {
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

void Core::ScheduleDtlsTimer() {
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

void Core::Teardown(std::optional<PeerState> state, const std::string& why) {
  if (ended_) return;
  ended_ = true;
  auto keep = shared_from_this();
  if (state) {
    Log("pc", "connection ends: " + why);
    sink_.state(*state);
  }
  EndChannels();
  for (GSource** timer : {&dtlsTimer_, &connectTimer_, &liveTimer_}) {
    if (!*timer) continue;
    g_source_destroy(*timer);
    g_source_unref(*timer);
    *timer = nullptr;
  }
  CloseSocket();
  if (dtls_) dtls_->Close();
  ReleaseAgent(keep);
  dtls_.reset();
  if (address_) network_->Unregister(address_);
}

}  // namespace morvanta::rtc::native
