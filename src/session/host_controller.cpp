#include "session/host_controller.h"

#include <exception>

#include "session/status_text.h"
#include "core/log.h"
#include "net/messages.h"
#include "core/peer_id.h"
#include "core/utf.h"
#include "session/password.h"

namespace morvanta {

namespace {
bool IsHexField(const Json& m, const char* key, size_t length) {
  return HasString(m, key) && IsHexDigits(m[key].get_ref<const std::string&>(), length);
}
}  // namespace

HostController::HostController(std::string ownId, HostControllerHooks hooks, Clock now)
    : ownId_(std::move(ownId)), hooks_(std::move(hooks)), now_(std::move(now)) {}

void HostController::HandleSignalMessage(const Json& m) {
  std::string type;
  try {
    if (!m.is_object()) return;
    type = GetString(m, "type");
    if (RouteFilesSignal(m, type, hooks_.filesSignal, hooks_.setFilesIceServers)) return;

    if (type == "registered") {
      if (hooks_.onRegistered) hooks_.onRegistered();
      if (!state_.incomingSession)
        hooks_.setStatus(ReadyStatus(ownId_));
    } else if (type == "auth-request") {
      OnAuthRequest(m);
    } else if (type == "auth-proof") {
      OnAuthProof(m);
    } else if (type == "ice") {
      OnIce(m);
    } else if (type == "notice") {
      std::string text(TruncateUtf8(GetString(m, "message"), kNoticeTextMax));
      Log("[sig] notice: " + text);
      hooks_.postNotice(text);
    } else if (type == "error") {
      std::string text(TruncateUtf8(GetString(m, "message"), kErrorTextMax));
      Log("[sig] server error: " + text);
      if (hooks_.onServerError) hooks_.onServerError(text);
      hooks_.setStatus("Server: " + text);
    } else if (type == "peer-left") {
      OnPeerLeft();
    } else if (type == "offer" || type == "candidate") {
      if (hooks_.sessionSignal) hooks_.sessionSignal(m);
    }
  } catch (const Json::exception&) {
    Log("[sig] malformed message ignored");
  } catch (const std::exception& e) {
    LogSignalHandlerFault(type, e);
  }
}

void HostController::OnAuthRequest(const Json& m) {
  if (state_.incomingSession || hooks_.promptOpen()) return;
  std::string from = GetString(m, "from");
  if (!IsValidPeerId(from)) return;
  std::string nonce = RandomHex(16);
  if (nonce.empty()) return;  // no randomness, no challenge
  state_.pendingFrom = from;
  state_.pendingNonce = nonce;
  state_.pendingSince = now_();
  state_.partnerLeft = false;
  state_.signallingLost = false;
  hooks_.send(BuildAuthChallenge(state_.pendingNonce));
}

void HostController::OnAuthProof(const Json& m) {
  if (state_.incomingSession || hooks_.promptOpen() || state_.pendingNonce.empty()) return;
  if (now_() - state_.pendingSince >= kPendingChallengeLifetime) {
    // Too late for this challenge: forget it, as the server forgets the pairing.
    state_.pendingNonce.clear();
    state_.pendingFrom.clear();
    return;
  }
  std::string from = GetString(m, "from");
  if (from != state_.pendingFrom || !IsHexField(m, "nv", 32) || !IsHexField(m, "proof", 64)) return;

  std::string nh = std::move(state_.pendingNonce);
  state_.pendingNonce.clear();  // one proof per challenge
  std::string nv = m["nv"].get<std::string>();
  std::string proof = m["proof"].get<std::string>();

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

  state_.relayOnlyRequested = GetBool(m, "relay", false);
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

void HostController::OnIce(const Json& m) {
  if (!state_.awaitingIce || !state_.incomingSession) return;
  auto it = m.find("iceServers");
  Json list = (it != m.end()) ? *it : Json::array();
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
