/*
 * Wraps one rtc::PeerConnection for the links. Create builds it from the backend's configuration,
 * and Listen installs peer callbacks that forward to the owner's Callbacks. Every forwarded event
 * first passes Live(), which combines the closed_ flag with the owner's own guard, so a stale
 * connection stops reporting before it is destroyed. Outgoing descriptions and candidates are
 * filtered by the relay-only policy, and Close silences the callbacks before closing the peer.
 */
#include "peer/negotiated_connection.h"

#include <utility>

#include "core/log.h"

namespace morvanta {

// Defined only in this file, so other code cannot create a Key and has to go through Create.
struct NegotiatedConnection::Key {};

ConnectionEvent EventOf(rtc::PeerState state) {
  switch (state) {
    case rtc::PeerState::Connected:
      return ConnectionEvent::Connected;
    case rtc::PeerState::Disconnected:
      return ConnectionEvent::Disconnected;
    case rtc::PeerState::Failed:
      return ConnectionEvent::Failed;
    case rtc::PeerState::Closed:
      return ConnectionEvent::Closed;
    // New, Connecting and any value outside the listed states all report Connecting.
    case rtc::PeerState::New:
    case rtc::PeerState::Connecting:
      break;
  }
  return ConnectionEvent::Connecting;
}

bool IsConnectionEnd(ConnectionEvent event) {
  return event == ConnectionEvent::Disconnected || event == ConnectionEvent::Failed ||
         event == ConnectionEvent::Closed;
}

// With kSessionPathReport and a host-to-relay pair, the lines read "[ice] selected pair:
// local=host remote=relay" and "[result] PATH = RELAY (...)"; kFilesPathReport also adds each
// address after its type.
std::vector<std::string> PathReportLines(const SelectedPath& path, const PathReportFormat& format) {
  // Appended piece by piece: GCC 12 at -O3 warns (wrongly) about a literal
  // plus a temporary string here.
  std::string pair;
  pair.append("[").append(format.tag).append("] selected pair: local=").append(path.localType);
  if (format.addresses) pair.append(" ").append(path.localAddress);
  pair.append(" remote=").append(path.remoteType);
  if (format.addresses) pair.append(" ").append(path.remoteAddress);
  std::string result;
  result.append("[result] ").append(format.label).append(" = ");
  result.append(path.relayed ? "RELAY (Morvanta TURN)" : "DIRECT (P2P)");
  return {std::move(pair), std::move(result)};
}

NegotiatedConnection::Made NegotiatedConnection::Create(const PeerBackend& backend, const Json& iceServers,
                                                        NegotiationSettings settings) {
  Made made;
  std::optional<rtc::Configuration> config;
  // An unset makeConfiguration is treated like a malformed list.
  if (backend.makeConfiguration) config = backend.makeConfiguration(iceServers, settings.relayOnly);
  if (!config) {
    made.status = Status::BadConfiguration;
    return made;
  }
  // The send-buffer override is applied after the configuration is built, so it wins over the
  // backend's value.
  if (settings.transportSendBuffer) config->transportSendBuffer = *settings.transportSendBuffer;
  // This is counted before the connection is attempted, so the count is also reported when the
  // status is Failed.
  made.iceServers = config->iceServers.size();
  std::shared_ptr<rtc::PeerConnection> peer;
  if (backend.createConnection) peer = backend.createConnection(*config);
  if (!peer) {
    made.status = Status::Failed;
    return made;
  }
  made.status = Status::Created;
  // make_shared is needed here: Listen relies on weak_from_this, which works only for objects
  // owned by a shared_ptr.
  made.connection = std::make_shared<NegotiatedConnection>(Key{}, std::move(peer), std::move(settings));
  return made;
}

NegotiatedConnection::NegotiatedConnection(const Key&, std::shared_ptr<rtc::PeerConnection> peer,
                                           NegotiationSettings settings)
    : peer_(std::move(peer)), settings_(std::move(settings)) {}

bool NegotiatedConnection::Live() const {
  // An empty `current` guard counts as always current.
  return !closed_ && (!callbacks_.current || callbacks_.current());
}

void NegotiatedConnection::Listen(Callbacks callbacks) {
  // The callbacks are stored before any peer callback is installed, so no callback can read a
  // half-set member.
  callbacks_ = std::move(callbacks);
  std::weak_ptr<NegotiatedConnection> weak = weak_from_this();
  // The policy is copied into the lambdas, so they can read it without locking the connection.
  const bool relayOnly = settings_.relayOnly;
  // Each callback holds only the connection weakly: the owner's ending it
  // (dropping or closing) is what stops them.
  peer_->onLocalDescription([weak, relayOnly](const rtc::Description& description) {
    auto self = weak.lock();
    // Under relay-only the SDP goes out with its candidates stripped; relayed candidates then
    // follow one by one through onLocalCandidate.
    if (!self || !self->Live() || !self->callbacks_.localDescription) return;
    self->callbacks_.localDescription(
        rtc::Description{description.type, SignalledDescription(description.sdp, relayOnly)});
  });
  peer_->onLocalCandidate([weak, relayOnly](const rtc::Candidate& candidate) {
    auto self = weak.lock();
    if (!self || !self->Live() || !self->callbacks_.localCandidate) return;
    if (!SignalsCandidate(candidate.candidate, relayOnly)) return;
    self->callbacks_.localCandidate(candidate);
  });
  peer_->onStateChange([weak](rtc::PeerState state) {
    auto self = weak.lock();
    if (!self || !self->Live()) return;
    std::string line;
    // The state's integer value is logged even when the owner has no stateChange callback.
    line.append("[").append(self->settings_.logTag).append("] state ").append(std::to_string(static_cast<int>(state)));
    Log(line);
    if (self->callbacks_.stateChange) self->callbacks_.stateChange(EventOf(state));
  });
  peer_->onDataChannel([weak](std::shared_ptr<rtc::DataChannel> channel) {
    auto self = weak.lock();
    // Null channels are dropped here, which is what lets Callbacks::dataChannel never receive
    // null.
    if (!self || !channel || !self->Live() || !self->callbacks_.dataChannel) return;
    self->callbacks_.dataChannel(std::move(channel));
  });
}

std::shared_ptr<rtc::DataChannel> NegotiatedConnection::CreateChannel(const std::string& label) {
  return peer_->createDataChannel(label);
}

bool NegotiatedConnection::CreateLocalDescription() { return peer_->setLocalDescription(); }

bool NegotiatedConnection::SetRemoteDescription(const rtc::Description& description) {
  return peer_->setRemoteDescription(description);
}

bool NegotiatedConnection::AddRemoteCandidate(const rtc::Candidate& candidate) {
  return peer_->addRemoteCandidate(candidate);
}

std::optional<SelectedPath> NegotiatedConnection::ReportPath(const PathReportFormat& format) {
  auto pair = peer_->getSelectedCandidatePair();
  // When no pair is selected yet, nothing is logged.
  if (!pair) return std::nullopt;
  SelectedPath path = DescribePath(*pair);
  for (const std::string& line : PathReportLines(path, format)) Log(line);
  return path;
}

SessionFingerprints NegotiatedConnection::Fingerprints(Role ownRole) const {
  return FingerprintsOf(ownRole, peer_.get());
}

void NegotiatedConnection::Close() {
  // The flag is set first, so a peer callback already running on another thread fails its Live()
  // check from here on.
  closed_ = true;
  // The adapter does not throw; the guard keeps a teardown thread alive if a
  // backend ever does.
  try {
    peer_->onLocalDescription(nullptr);
    peer_->onLocalCandidate(nullptr);
    peer_->onStateChange(nullptr);
    peer_->onDataChannel(nullptr);
    peer_->close();
  } catch (...) {
  }
}

void NegotiatedConnection::CloseReportingState() {
  try {
    // closed_ stays false and the callbacks stay installed, so the owner's stateChange still sees
    // Closed.
    peer_->close();
  } catch (...) {
  }
}

}  // namespace morvanta
