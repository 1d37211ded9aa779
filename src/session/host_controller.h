#pragma once
// The app's side of an incoming session: answers a viewer's request with a
// challenge, checks its password proof, asks the local user, tells the server
// the outcome, builds the session connection when the ICE servers arrive and
// tears the session down again. Runs on the UI thread only; everything outside
// (socket, local user, session, password) is reached through small
// interfaces (host_ports.h).
#include <chrono>
#include <functional>
#include <string>

#include "core/json.h"
#include "net/messages.h"
#include "net/signal_sender.h"
#include "net/signalling.h"
#include "session/host_ports.h"

namespace morvanta {

// What the controller works with; each must outlive it.
struct HostControllerPorts {
  SignalSender& signalling;
  HostLocalUser& user;
  HostSessionDriver& session;
  HostPasswordDoor& password;
  // The socket's reconnection state: `registered` resets its count, `error`
  // sets its text.
  HostSignalling& server;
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
  HostController(std::string ownId, HostControllerPorts ports, Clock now = std::chrono::steady_clock::now);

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
  HostControllerPorts ports_;
  Clock now_;
  HostSessionState state_;
};

}  // namespace morvanta
