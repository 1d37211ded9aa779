#pragma once
// The app's side of an incoming session: answers a viewer's request with a
// challenge, checks its password proof, asks the local user, tells the server
// the outcome, builds the session connection when the ICE servers arrive and
// tears the session down again. Runs on the UI thread only; everything outside
// (socket, prompt, notices, peer link, banner) is reached through the hooks.
#include <chrono>
#include <functional>
#include <string>

#include "core/json.h"
#include "net/messages.h"

namespace morvanta {

struct HostControllerHooks {
  // Sends one signalling message on the host socket; false when it is closed.
  std::function<bool(const std::string& text)> send;
  // The password key of the current password (cached or derived now).
  std::function<std::string()> keyForCurrentPassword;
  // Adds one wrong proof and returns the new count (it returns to 0 with every rotation).
  std::function<int()> countWrongPassword;
  std::function<void(const std::string& reason)> rotatePassword;
  std::function<void(const std::string& text)> setStatus;
  std::function<void(const std::string& text)> postNotice;
  // Modal prompt; returns true for Accept and sets filesAllowed from its check box.
  std::function<bool(const std::string& text, bool& filesAllowed)> askIncomingConnection;
  std::function<bool()> promptOpen;
  // Closes an open prompt as denied (the partner left).
  std::function<void()> closePrompt;
  // Verification context of the accepted session.
  std::function<void(const std::string& key, const std::string& nh, const std::string& nv)> setE2eContext;
  // Creates the host's session connection from the server's ICE list; false
  // when the list is malformed (nothing was created).
  std::function<bool(const Json& iceServers, bool relayOnly)> createSessionPeer;
  // Whether the session connection exists (offer and candidate need it).
  std::function<bool()> hasSessionPeer;
  // offer / candidate for the session connection.
  std::function<void(const SigMessage& message)> sessionSignal;
  // Whether the files connection exists (its candidates need it).
  std::function<bool()> hasFilesConnection;
  // f-offer / f-candidate the app may act upon (the files connection).
  std::function<void(const SigMessage& message)> filesSignal;
  std::function<void(const Json& filesIceServers)> setFilesIceServers;
  std::function<void()> showBanner;
  // Ends the session from any thread (first call of a session acts).
  std::function<void(int exitCode)> requestSessionEnd;
  // The heavy part of ending a session: epoch, held keys, files, clipboard,
  // banner, stream, connection and channels handed to a detached thread, path
  // status and verification state reset. Returns the number of injected input
  // events of the session.
  std::function<uint64_t()> teardownSession;
  // reconnectCount = 0 (the server confirmed the registration).
  std::function<void()> onRegistered;
  // serverErrorText = text.
  std::function<void(const std::string& text)> onServerError;
  // sessionEnding = false, sessionActive handled by the session connection.
  std::function<void()> beginSession;
  std::function<void()> setSessionActive;
};

// How long a challenge waits for its proof (a proof comes within seconds).
inline constexpr std::chrono::seconds kPendingChallengeLifetime{30};

struct HostSessionState {
  bool incomingSession = false;
  bool awaitingIce = false;
  std::string pendingFrom;
  std::string pendingNonce;
  std::chrono::steady_clock::time_point pendingSince;
  bool partnerLeft = false;
  bool signallingLost = false;  // the socket closed since the last auth-request
  std::string sessionPartnerId;
  bool relayOnlyRequested = false;
  bool filesAllowed = true;
};

class HostController {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // `now` measures the challenge's lifetime (tests pass their own clock).
  HostController(std::string ownId, HostControllerHooks hooks, Clock now = std::chrono::steady_clock::now);

  // One received signalling message. Never throws.
  void HandleSignalMessage(const SigMessage& message);
  // Ends the incoming session; does nothing when there is none.
  void EndIncomingSession();
  // The signalling socket closed: a pending challenge or an open prompt ends
  // unanswered (nothing can reach the server any more), then the session.
  void OnSignallingClosed();

  const HostSessionState& state() const { return state_; }
  bool filesAllowed() const { return state_.filesAllowed; }

 private:
  // What decides whether a received message is acted upon, as of now.
  HostSignalState SignalState() const;
  void DropStaleChallenge();
  void OnAuthRequest(const SigMessage& m);
  void OnAuthProof(const SigMessage& m);
  void OnIce(const SigMessage& m);
  void OnPeerLeft();

  std::string ownId_;
  HostControllerHooks hooks_;
  Clock now_;
  HostSessionState state_;
};

}  // namespace morvanta
