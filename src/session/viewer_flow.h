#pragma once
// The viewer's signalling flow: hello, the answer to the host's challenge, the
// wait for the host's user, then the session and files connections. Runs on
// the viewer's signalling socket thread; the rest of the process is reached
// through the hooks.
#include <functional>
#include <mutex>
#include <string>

#include "core/json.h"
#include "net/messages.h"

namespace morvanta {

struct ViewerFlowHooks {
  std::function<bool(const std::string& text)> send;
  // Status report to the app's main window (skipped without --notify).
  std::function<void(const std::string& text)> report;
  std::function<void(const std::string& key, const std::string& nh, const std::string& nv)> setE2eContext;
  std::function<bool()> hasSessionPeer;
  // Creates the session connection and its channels, then sets the local
  // description (the offer).
  std::function<void(const Json& iceServers)> createSessionPeerAndOffer;
  std::function<void(const SigMessage& message)> sessionSignal;  // answer / candidate
  // Whether the files connection exists (its answer and candidates need it).
  std::function<bool()> hasFilesConnection;
  std::function<void(const SigMessage& message)> filesSignal;  // f-* the viewer may act upon
  std::function<void(const Json& filesIceServers)> setFilesIceServers;
  std::function<bool()> hasFilesIceServers;
  std::function<void()> startFilesConnection;
  std::function<void(int exitCode)> requestSessionEnd;
  // The socket failed: end with exit code 1.
  std::function<void()> endOnSocketError;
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
  ViewerFlow(ViewerIdentity identity, ViewerFlowHooks hooks);
  ~ViewerFlow();

  void OnSocketOpen();
  void OnSocketError(const std::string& text);
  // One received text message (already known to be text).
  void OnSocketMessage(const std::string& text);
  void HandleSignalMessage(const SigMessage& message);

 private:
  ViewerIdentity id_;
  ViewerFlowHooks hooks_;
  std::mutex mu_;  // the socket thread is the only caller; the lock keeps tests honest
  bool proofSent_ = false;
};

}  // namespace morvanta
