#include "session/host_controller.h"

#include <exception>

#include "session/status_text.h"
#include "core/log.h"
#include "net/messages.h"
#include "core/peer_id.h"
#include "session/password.h"

namespace morvanta {

HostController::HostController(std::string ownId, HostControllerHooks hooks, Clock now)
    : ownId_(std::move(ownId)), hooks_(std::move(hooks)), now_(std::move(now)) {}

HostSignalState HostController::SignalState() const {
  HostSignalState s;
  s.incomingSession = state_.incomingSession;
  s.promptOpen = hooks_.promptOpen();
  s.challengePending = !state_.pendingNonce.empty();
  s.pendingFrom = state_.pendingFrom;
  s.awaitingIce = state_.awaitingIce;
  s.sessionConnection = hooks_.hasSessionPeer && hooks_.hasSessionPeer();
  s.filesConnection = hooks_.hasFilesConnection && hooks_.hasFilesConnection();
  return s;
}

void HostController::HandleSignalMessage(const SigMessage& m) {
  try {
    if (!m.filesIceServers.is_null() && !m.isFilesType && hooks_.setFilesIceServers)
      hooks_.setFilesIceServers(m.filesIceServers);
    // A proof that comes too late is refused whatever it holds, as the server
    // forgets the pairing.
    if (m.type == SigType::AuthProof) DropStaleChallenge();
    if (!HostShouldAct(m, SignalState())) return;

    switch (m.type) {
      case SigType::Registered:
        if (hooks_.onRegistered) hooks_.onRegistered();
        if (!state_.incomingSession) hooks_.setStatus(ReadyStatus(ownId_));
        break;
      case SigType::AuthRequest:
        OnAuthRequest(m);
        break;
      case SigType::AuthProof:
        OnAuthProof(m);
        break;
      case SigType::Ice:
        OnIce(m);
        break;
      case SigType::Notice:
        Log("[sig] notice: " + m.message);
        hooks_.postNotice(m.message);
        break;
      case SigType::Error:
        Log("[sig] server error: " + m.message);
        if (hooks_.onServerError) hooks_.onServerError(m.message);
        hooks_.setStatus("Server: " + m.message);
        break;
      case SigType::PeerLeft:
        OnPeerLeft();
        break;
      case SigType::Offer:
      case SigType::Candidate:
        if (hooks_.sessionSignal) hooks_.sessionSignal(m);
        break;
      case SigType::FilesOffer:
      case SigType::FilesCandidate:
        if (hooks_.filesSignal) hooks_.filesSignal(m);
        break;
      default:
        break;  // HostShouldAct lets no other kind through
    }
  } catch (const Json::exception&) {
    Log("[sig] malformed message ignored");
  } catch (const std::exception& e) {
    LogSignalHandlerFault(m.typeText, e);
  }
}

void HostController::DropStaleChallenge() {
  if (state_.incomingSession || state_.pendingNonce.empty() || hooks_.promptOpen()) return;
  if (now_() - state_.pendingSince < kPendingChallengeLifetime) return;
  state_.pendingNonce.clear();
  state_.pendingFrom.clear();
}

void HostController::OnAuthRequest(const SigMessage& m) {
  std::string nonce = RandomHex(16);
  if (nonce.empty()) return;  // no randomness, no challenge
  state_.pendingFrom = m.from;
  state_.pendingNonce = nonce;
  state_.pendingSince = now_();
  state_.partnerLeft = false;
  state_.signallingLost = false;
  hooks_.send(BuildAuthChallenge(state_.pendingNonce));
}

void HostController::OnAuthProof(const SigMessage& m) {
  const std::string from = m.from;
  std::string nh = std::move(state_.pendingNonce);
  state_.pendingNonce.clear();  // one proof per challenge
  const std::string nv = m.nv;
  const std::string proof = m.proof;

  std::string key = hooks_.keyForCurrentPassword();
  std::string expected = ComputeProof(key, ownId_, from, nh, nv);
  if (expected.empty() || ProofsDiffer(expected, proof)) {
    hooks_.send(BuildAuthFail());
    int count = hooks_.countWrongPassword();
    Log("[app] wrong password from " + from + " (" + std::to_string(count) + ")");
    if (count < 3) {
      hooks_.postNotice("A connection attempt from " + FormatPeerId(from) + " used a wrong password.");
    } else {
      hooks_.rotatePassword("3 wrong passwords");
      hooks_.postNotice("Several wrong passwords were tried for this PC. The password was changed.");
    }
    hooks_.setStatus(RejectedPasswordStatus(from));
    return;
  }

  state_.relayOnlyRequested = m.relay;
  state_.filesAllowed = true;
  bool filesAllowed = true;
  bool accepted = hooks_.askIncomingConnection(IncomingPromptText(from), filesAllowed);
  state_.filesAllowed = filesAllowed;

  if (state_.partnerLeft) {
    hooks_.setStatus(kStatusPartnerLeftBeforeAnswer);
    return;
  }
  // The socket closed while the user was asked: the answer cannot reach the
  // server, and the offline status says why.
  if (state_.signallingLost) return;
  // The prompt runs a nested event loop; a session may have started meanwhile.
  if (state_.incomingSession) return;
  if (accepted) {
    hooks_.setE2eContext(key, nh, nv);
    if (hooks_.beginSession) hooks_.beginSession();
    state_.incomingSession = true;
    state_.awaitingIce = true;
    state_.sessionPartnerId = from;
    hooks_.send(BuildAccept());
    Log("*** BEING CONTROLLED by " + from + " (files " + (state_.filesAllowed ? "allowed" : "not allowed") +
        (state_.relayOnlyRequested ? ", relay only" : "") + ") ***");
    hooks_.setStatus(BeingControlledStatus(from, "connecting", 0));
  } else {
    hooks_.send(BuildReject());
    Log("Denied " + from + ".");
    hooks_.setStatus("Denied connection from " + FormatPeerId(from));
  }
}

void HostController::OnIce(const SigMessage& m) {
  const Json& list = m.iceServers;
  if (!hooks_.createSessionPeer(list, state_.relayOnlyRequested)) {
    // Dropped before anything shows the session as running.
    Log("[sig] malformed message ignored");
    return;
  }
  state_.awaitingIce = false;
  if (hooks_.showBanner) hooks_.showBanner();
  if (hooks_.setSessionActive) hooks_.setSessionActive();
}

void HostController::OnPeerLeft() {
  Log("Peer left.");
  state_.partnerLeft = true;
  state_.pendingNonce.clear();
  if (hooks_.promptOpen()) hooks_.closePrompt();
  if (state_.incomingSession) hooks_.requestSessionEnd(0);
}

void HostController::OnSignallingClosed() {
  state_.pendingNonce.clear();
  state_.pendingFrom.clear();
  state_.signallingLost = true;
  if (hooks_.promptOpen()) hooks_.closePrompt();
  EndIncomingSession();
}

void HostController::EndIncomingSession() {
  if (!state_.incomingSession) return;
  state_.incomingSession = false;
  uint64_t injected = hooks_.teardownSession ? hooks_.teardownSession() : 0;
  state_.filesAllowed = true;
  state_.relayOnlyRequested = false;
  state_.awaitingIce = false;
  Log("[app] incoming session ended; " + std::to_string(injected) + " input events injected");
  hooks_.rotatePassword("session ended");
  hooks_.setStatus(SessionEndedStatus(state_.sessionPartnerId));
}

}  // namespace morvanta
