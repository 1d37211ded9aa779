#pragma once
// The viewer's signalling flow: hello, the answer to the host's challenge, the
// wait for the host's user, then the session and files connections. Runs on
// the viewer's signalling socket thread; the rest of the process is reached
// through small interfaces: the signal sender, the local user and the session.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/json.h"
#include "core/session_end.h"
#include "net/messages.h"
#include "net/signal_sender.h"

namespace morvanta {

// The person at the viewer: status reports to the app's main window
// (dropped without --notify). Any thread.
class ViewerLocalUser {
 public:
  virtual ~ViewerLocalUser() = default;
  virtual void Report(const std::string& text) = 0;
};

// The viewer's session as the flow drives it (ViewerSession): the peer link
// and the files connection. Called on the socket's thread.
class ViewerSessionDriver {
 public:
  virtual ~ViewerSessionDriver() = default;
  virtual void SetE2eContext(const std::string& key, const std::string& hostNonce,
                             const std::string& viewerNonce) = 0;
  virtual bool HasSessionPeer() = 0;
  // Creates the session connection and its channels, then sets the local
  // description (the offer).
  virtual void CreateSessionPeerAndOffer(const Json& iceServers) = 0;
  // answer / candidate of the session connection.
  virtual void ApplySessionSignal(const SigMessage& message) = 0;
  // Whether the files connection exists (its answer and candidates need it).
  virtual bool HasFilesConnection() = 0;
  // f-* the viewer may act upon.
  virtual void ApplyFilesSignal(const SigMessage& message) = 0;
  virtual void SetFilesIceServers(const Json& filesIceServers) = 0;
  virtual bool HasFilesIceServers() = 0;
  virtual void StartFilesConnection() = 0;
  virtual void RequestSessionEnd(SessionEndReason reason) = 0;
  // The socket failed: the session ends (SessionEndReason::ServerGone).
  virtual void EndOnSocketError() = 0;
};

// What the flow works with. The sender and the user must outlive the flow;
// the session may go first (the socket's thread may still run a handler
// while the shutdown proceeds): once it has, nothing reaches it.
struct ViewerFlowPorts {
  SignalSender& signalling;
  ViewerLocalUser& user;
  std::weak_ptr<ViewerSessionDriver> session;
};

struct ViewerIdentity {
  std::string targetId;
  std::string fromId;
  std::string deviceSecret;
  std::string viewerKey;  // 32 bytes
  bool forceRelay = false;
};

// The public STUN server the files connection falls back to when the server
// sent no list of its own.
inline constexpr const char kDefaultFilesStun[] = "stun:stun.l.google.com:19302";

class ViewerFlow {
 public:
  ViewerFlow(ViewerIdentity identity, ViewerFlowPorts ports);
  ~ViewerFlow();

  void OnSocketOpen();
  void OnSocketError(const std::string& text);
  // One received text message (already known to be text).
  void OnSocketMessage(const std::string& text);
  void HandleSignalMessage(const SigMessage& message);

 private:
  ViewerIdentity id_;
  ViewerFlowPorts ports_;
  std::mutex mu_;  // the socket thread is the only caller; the lock keeps tests honest
  bool proofSent_ = false;
};

}  // namespace morvanta
