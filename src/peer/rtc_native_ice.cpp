// The ICE side of a connection's Core: the libnice agent (UDP only, STUN and
// TURN servers, relay-only policy, port range, loopback), local and remote
// candidates, the component's states, the selected pair, the datagrams it
// carries, and its release when the connection ends (the agent may still be
// in one of its own callbacks then).
#include <nice/agent.h>
#include <nice/interfaces.h>

#include <algorithm>

#include "core/log.h"
#include "peer/rtc_native_core.h"

namespace morvanta::rtc::native {
namespace {

constexpr size_t kMaxEarlyCandidates = 256;
constexpr guint kConnectTimeoutMs = 30000;

bool IsLoopback(const std::string& ip) { return ip.starts_with("127.") || ip == "::1"; }

CandidateInfo InfoOf(const NiceCandidate* c) {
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

std::string CandidateLine(const std::string& text) {
  return text.starts_with("a=") ? text : "a=" + text;
}

}  // namespace

bool Core::AddRemoteCandidate(const Candidate& c) {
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

std::optional<CandidatePair> Core::SelectedPair() {
  if (!agent_ || ended_) return std::nullopt;
  NiceCandidate* local = nullptr;
  NiceCandidate* remote = nullptr;
  if (!nice_agent_get_selected_pair(agent_.get(), stream_, 1, &local, &remote) || !local || !remote)
    return std::nullopt;
  return CandidatePair{InfoOf(local), InfoOf(remote)};
}

bool Core::EnsureAgent(bool controlling) {
  if (agent_) return true;
  // No consent freshness from libnice: it ends the pair when a single check
  // goes unanswered for about 10 s, which a lossy link does within minutes.
  // The partner's liveness (30 s of silence fails the connection, as consent
  // expiry would) is ours, in rtc_native_core.cpp.
  auto options = static_cast<NiceAgentOption>(NICE_AGENT_OPTION_ICE_TRICKLE);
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
void Core::BothSet() {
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

bool Core::Parsable(const std::string& text) {
  NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(agent_.get(), stream_, CandidateLine(text).c_str());
  if (c) nice_candidate_free(c);
  return c != nullptr;
}

bool Core::AddCandidateNow(const std::string& text) {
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

void Core::OnCandidate(NiceAgent* agent, NiceCandidate* c, gpointer data) {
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

void Core::OnComponentState(NiceAgent*, guint, guint component, guint state, gpointer data) {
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

void Core::OnReceive(NiceAgent*, guint, guint component, guint len, gchar* buf, gpointer data) {
  auto* self = static_cast<Core*>(data);
  if (component != 1 || len == 0) return;
  self->OnDatagram(reinterpret_cast<const uint8_t*>(buf), len);
}

void Core::SendDatagram(const uint8_t* data, size_t size) {
  if (!agent_) return;
  nice_agent_send(agent_.get(), stream_, 1, static_cast<guint>(size), reinterpret_cast<const gchar*>(data));
}

void Core::ReleaseAgent(const std::shared_ptr<Core>& keep) {
  if (!agent_) return;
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

}  // namespace morvanta::rtc::native
