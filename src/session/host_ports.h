#pragma once
// The host session controller's ways out, besides the signal sender
// (net/signal_sender.h): the local user (the prompt, the status line,
// notices, the banner), the session it drives (HostSession) and the
// password. All are called on the UI thread.
#include <cstdint>
#include <string>

#include "core/json.h"
#include "core/session_end.h"
#include "net/messages.h"

namespace morvanta {

// The person at the host.
class HostLocalUser {
 public:
  virtual ~HostLocalUser() = default;
  // Modal prompt; true for Accept, `filesAllowed` from its check box.
  virtual bool AskIncomingConnection(const std::string& text, bool& filesAllowed) = 0;
  virtual bool PromptOpen() = 0;
  // Closes an open prompt as denied (the partner left, the socket closed).
  virtual void ClosePrompt() = 0;
  virtual void SetStatus(const std::string& text) = 0;
  virtual void PostNotice(const std::string& text) = 0;
  // The banner of a running session (with its disconnect button); hidden at
  // the session's end.
  virtual void ShowBanner() = 0;
  virtual void HideBanner() = 0;
};

// The host's session as the controller drives it: the peer link, the files
// connection and the desktop's parts.
class HostSessionDriver {
 public:
  virtual ~HostSessionDriver() = default;
  // An accepted attempt: the proof's key and nonces for the verification;
  // the session may end again; files are served when `filesAllowed`.
  virtual void BeginSession(const std::string& key, const std::string& hostNonce, const std::string& viewerNonce,
                            bool filesAllowed) = 0;
  // Creates the session connection from the server's ICE list; false when
  // the list is malformed (nothing was created).
  virtual bool CreateSessionPeer(const Json& iceServers, bool relayOnly) = 0;
  // The connection of the accepted attempt exists and runs.
  virtual void MarkSessionActive() = 0;
  virtual bool HasSessionPeer() = 0;
  // offer / candidate of the session connection.
  virtual void ApplySessionSignal(const SigMessage& message) = 0;
  virtual bool HasFilesConnection() = 0;
  // f-offer / f-candidate of the files connection.
  virtual void ApplyFilesSignal(const SigMessage& message) = 0;
  virtual void SetFilesIceServers(const Json& filesIceServers) = 0;
  // Ends the session from any thread (the first call of a session acts).
  virtual void RequestSessionEnd(SessionEndReason reason) = 0;
  // The heavy part of ending a session: files stopped, epoch, held keys,
  // clipboard, stream, connection and channels handed to a detached thread,
  // path status and verification state reset. Returns the number of input
  // events injected during the session.
  virtual uint64_t TeardownSession() = 0;
};

// The password shown next to the ID.
class HostPasswordDoor {
 public:
  virtual ~HostPasswordDoor() = default;
  // The key of the current password (cached or derived now).
  virtual std::string KeyForCurrentPassword() = 0;
  // Adds one wrong proof and returns the new count (0 again after a rotation).
  virtual int CountWrongPassword() = 0;
  virtual void RotatePassword(const std::string& reason) = 0;
};

}  // namespace morvanta
