/*
 * Drives the host side of the session handshake from signalling messages. HandleSignalMessage
 * first drops a stale challenge, then asks HostShouldAct with a snapshot of the current state,
 * then dispatches by type. An auth request stores a fresh nonce and its sender, and the proof
 * consumes that nonce and is checked against the current password key before the local user is
 * asked. Acceptance begins the session and waits for ICE servers, whose arrival creates the peer
 * and shows the banner. Peer-left and socket-closed events clear the challenge, close any prompt
 * and end the session.
 */
#include "session/host_controller.h"

#include <exception>

#include "session/status_text.h"
#include "core/log.h"
#include "net/messages.h"
#include "core/peer_id.h"
#include "session/password.h"

namespace morvanta {

HostController::HostController(std::string ownId, HostControllerPorts ports, Clock now)
    : ownId_(std::move(ownId)), ports_(ports), now_(std::move(now)) {}

// The snapshot HostShouldAct judges against, combining this controller's state with what the ports
// report right now.
HostSignalState HostController::SignalState() const {
  HostSignalState s;
  s.incomingSession = state_.incomingSession;
  s.promptOpen = ports_.user.PromptOpen();
  s.challengePending = !state_.pendingNonce.empty();
  s.pendingFrom = state_.pendingFrom;
  s.awaitingIce = state_.awaitingIce;
  s.sessionConnection = ports_.session.HasSessionPeer();
  s.filesConnection = ports_.session.HasFilesConnection();
  return s;
}

void HostController::HandleSignalMessage(const SigMessage& m) {
  try {
    // Files ICE servers are taken from any non-files message that carries them, before the message
    // is judged.
    if (!m.filesIceServers.is_null() && !m.isFilesType) ports_.session.SetFilesIceServers(m.filesIceServers);
    // A proof that comes too late is refused whatever it holds, as the server
    // forgets the pairing.
    if (m.type == SigType::AuthProof) DropStaleChallenge();
    if (!HostShouldAct(m, SignalState())) return;

    switch (m.type) {
      case SigType::Registered:
        ports_.server.reconnectCount = 0;
        if (!state_.incomingSession) ports_.user.SetStatus(ReadyStatus(ownId_));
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
        ports_.user.PostNotice(m.message);
        break;
      case SigType::Error:
        Log("[sig] server error: " + m.message);
        ports_.server.serverErrorText = m.message;
        ports_.user.SetStatus("Server: " + m.message);
        break;
      case SigType::PeerLeft:
        OnPeerLeft();
        break;
      case SigType::Offer:
      case SigType::Candidate:
        ports_.session.ApplySessionSignal(m);
        break;
      case SigType::FilesOffer:
      case SigType::FilesCandidate:
        ports_.session.ApplyFilesSignal(m);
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
  // Kept while a session runs or the prompt is open, since the user may take longer than the
  // lifetime to answer.
  if (state_.incomingSession || state_.pendingNonce.empty() || ports_.user.PromptOpen()) return;
  // Example: a challenge sent at t and a proof at t + 31 s clears the nonce here, so the snapshot
  // then shows no pending challenge.
  if (now_() - state_.pendingSince < kPendingChallengeLifetime) return;
  state_.pendingNonce.clear();
  state_.pendingFrom.clear();
}

void HostController::OnAuthRequest(const SigMessage& m) {
  std::string nonce = RandomHex(16);
  // Nothing is stored or sent, so any earlier pending challenge stays as it was.
  if (nonce.empty()) return;  // no randomness, no challenge
  state_.pendingFrom = m.from;
  state_.pendingNonce = nonce;
  state_.pendingSince = now_();
  // Cleared so that a leave or socket loss before this request cannot cancel the prompt that
  // follows.
  state_.partnerLeft = false;
  state_.signallingLost = false;
  ports_.signalling.SendSignal(BuildAuthChallenge(state_.pendingNonce));
}

void HostController::OnAuthProof(const SigMessage& m) {
  const std::string from = m.from;
  std::string nh = std::move(state_.pendingNonce);
  // A moved-from string has no guaranteed value; clearing makes challengePending false for any
  // second proof.
  state_.pendingNonce.clear();  // one proof per challenge
  const std::string nv = m.nv;
  const std::string proof = m.proof;

  std::string key = ports_.password.KeyForCurrentPassword();
  std::string expected = ComputeProof(key, ownId_, from, nh, nv);
  // An empty expected proof counts as a wrong password.
  if (expected.empty() || ProofsDiffer(expected, proof)) {
    ports_.signalling.SendSignal(BuildAuthFail());
    int count = ports_.password.CountWrongPassword();
    Log("[app] wrong password from " + from + " (" + std::to_string(count) + ")");
    // The first and second wrong proofs only notify; from the third on, the password is rotated.
    if (count < 3) {
      ports_.user.PostNotice("A connection attempt from " + FormatPeerId(from) + " used a wrong password.");
    } else {
      ports_.password.RotatePassword("3 wrong passwords");
      ports_.user.PostNotice("Several wrong passwords were tried for this PC. The password was changed.");
    }
    ports_.user.SetStatus(RejectedPasswordStatus(from));
    return;
  }

  state_.relayOnlyRequested = m.relay;
  state_.filesAllowed = true;
  bool filesAllowed = true;
  // The user may turn file access off in the prompt, which writes back through filesAllowed.
  bool accepted = ports_.user.AskIncomingConnection(IncomingPromptText(from), filesAllowed);
  state_.filesAllowed = filesAllowed;

  // Checked after the prompt returns, because its nested event loop may have run OnPeerLeft or
  // OnSignallingClosed meanwhile.
  if (state_.partnerLeft) {
    ports_.user.SetStatus(kStatusPartnerLeftBeforeAnswer);
    return;
  }
  // The socket closed while the user was asked: the answer cannot reach the
  // server, and the offline status says why.
  if (state_.signallingLost) return;
  // The prompt runs a nested event loop; a session may have started meanwhile.
  if (state_.incomingSession) return;
  if (accepted) {
    // The session is begun before the accept is sent.
    ports_.session.BeginSession(key, nh, nv, state_.filesAllowed);
    state_.incomingSession = true;
    state_.awaitingIce = true;
    state_.sessionPartnerId = from;
    ports_.signalling.SendSignal(BuildAccept());
    Log("*** BEING CONTROLLED by " + from + " (files " + (state_.filesAllowed ? "allowed" : "not allowed") +
        (state_.relayOnlyRequested ? ", relay only" : "") + ") ***");
    ports_.user.SetStatus(BeingControlledStatus(from, "connecting", 0));
  } else {
    ports_.signalling.SendSignal(BuildReject());
    Log("Denied " + from + ".");
    ports_.user.SetStatus("Denied connection from " + FormatPeerId(from));
  }
}

void HostController::OnIce(const SigMessage& m) {
  const Json& list = m.iceServers;
  // On failure awaitingIce stays true and nothing is shown.
  if (!ports_.session.CreateSessionPeer(list, state_.relayOnlyRequested)) {
    // Dropped before anything shows the session as running.
    Log("[sig] malformed message ignored");
    return;
  }
  state_.awaitingIce = false;
  ports_.user.ShowBanner();
  ports_.session.MarkSessionActive();
}

void HostController::OnPeerLeft() {
  Log("Peer left.");
  state_.partnerLeft = true;
  state_.pendingNonce.clear();
  if (ports_.user.PromptOpen()) ports_.user.ClosePrompt();
  // Only a running session is ended here, and through the driver rather than EndIncomingSession
  // directly.
  if (state_.incomingSession) ports_.session.RequestSessionEnd(SessionEndReason::PartnerLeft);
}

void HostController::OnSignallingClosed() {
  state_.pendingNonce.clear();
  state_.pendingFrom.clear();
  state_.signallingLost = true;
  if (ports_.user.PromptOpen()) ports_.user.ClosePrompt();
  EndIncomingSession();
}

void HostController::EndIncomingSession() {
  if (!state_.incomingSession) return;
  state_.incomingSession = false;
  // Returns the count of injected input events, which is only logged.
  const uint64_t injected = ports_.session.TeardownSession();
  ports_.user.HideBanner();
  state_.filesAllowed = true;
  state_.relayOnlyRequested = false;
  state_.awaitingIce = false;
  Log("[app] incoming session ended; " + std::to_string(injected) + " input events injected");
  // Every ended session rotates the password, so the one just used does not work again.
  ports_.password.RotatePassword("session ended");
  ports_.user.SetStatus(SessionEndedStatus(state_.sessionPartnerId));
}

}  // namespace morvanta
