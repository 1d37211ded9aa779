#pragma once
// The files connection and everything on it: a second peer connection per
// session (a NegotiatedConnection, so file bulk stays out of the picture's
// SCTP queue) with the one "files" channel, negotiated through "f-offer",
// "f-answer" and "f-candidate"; the channel's own proof (a Verifier for the
// "files" purpose over the session's key); the files protocol's dispatcher;
// and the transfer engine's two halves. The viewer offers and rebuilds a lost
// connection (2 s later, once per connection, at most 5 times per process);
// the app answers.
//
// One FilesLink per process, made with std::make_shared (the rebuild and the
// closing of old connections run on detached threads that hold it).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/json.h"
#include "files/protocol.h"
#include "net/messages.h"
#include "files/receiver.h"
#include "files/sender.h"
#include "peer/negotiated_connection.h"
#include "peer/rtc.h"
#include "peer/session_link.h"
#include "peer/session_ports.h"
#include "peer/verification.h"
#include "peer/verifier.h"

namespace morvanta {

inline constexpr int kMaxFilesRebuilds = 5;

struct FilesLinkPorts {
  Role role = Role::Viewer;
  SignalSender* signalling = nullptr;
  PeerBackend backend;
  // The session's verification context (key, nonces, filesVerified) and
  // lifecycle (whether it is ending); both outlive the link.
  E2eContext* e2e = nullptr;
  SessionState* session = nullptr;
  // The app: an accepted incoming session runs (read where "f-offer" is handled).
  std::function<bool()> incomingSession;
  // The app: requests are served (accepted session, active, file transfer allowed).
  std::function<bool()> mayServe;
  // The partner's relay request (app) or the viewer's own --relay.
  std::function<bool()> relayRequested;
  // The viewer: an event for the files window ("open", "listing",
  // "refreshLocal"); dropped when there is no window.
  std::function<void(Json event)> windowEvent;
  // The app: a file arrived verified at `target`.
  std::function<void(const std::filesystem::path& target)> fileReceived;
  // Where the app puts what the partner sends (default: the receive-folder rule).
  std::function<std::filesystem::path(const std::string& dest)> hostDestination;
  std::function<std::optional<uint64_t>(const std::filesystem::path&)> freeSpace;
  SenderTimings senderTimings;
  std::chrono::milliseconds rebuildDelay{2000};
};

class FilesLink : public std::enable_shared_from_this<FilesLink> {
 public:
  explicit FilesLink(FilesLinkPorts ports);
  ~FilesLink();
  FilesLink(const FilesLink&) = delete;
  FilesLink& operator=(const FilesLink&) = delete;

  // --- connection -----------------------------------------------------------
  // Creates a new files connection, replacing the current one. The offerer
  // (viewer) creates the channel and the offer. False when it could not be made.
  bool StartFilesConnection(bool offerer);
  // A signalling message whose type begins with "f-" (false for any other).
  bool HandleFilesSignal(const SigMessage& message);
  // Replaces the ICE servers of later files connections (a non-empty array).
  void SetIceServers(const Json& list);
  bool HasIceServers() const;
  bool HasConnection() const;
  // Tears the connection and all transfer state down (the session's end);
  // deletes the session's partial files. What the sender and the receiver
  // still do for the ended session is dropped: nothing of it reaches the
  // partner of a later session.
  void StopFiles();
  // The shutdown of either process (the app's window closed, a self-update
  // restart, the viewer's end): StopFiles, then the send worker and the
  // receiver's finishing threads stopped and joined. Returns promptly
  // whatever they were waiting for or hashing.
  void Shutdown();

  // --- channel --------------------------------------------------------------
  // One text message (compact JSON) on the channel; false without an open channel.
  bool SendFilesMessage(const Json& message);
  // The same, sent only when `current` (asked under the files mutex, right
  // before sending; empty: always) holds.
  bool SendFilesMessageIf(const Json& message, const std::function<bool()>& current);
  // Polls every 50 ms, at most `seconds` long, until the channel is open and
  // verified; stops early when the session ends or `cancelled` holds.
  bool WaitFilesReady(std::chrono::seconds seconds, const std::function<bool()>& cancelled = nullptr);
  bool ChannelOpen() const { return channelOpen_; }
  bool Verified() const { return verifier_.Verified(); }
  bool Usable() const { return ChannelOpen() && Verified(); }

  // The handlers of the current channel (public so tests can drive them).
  void OnChannelOpen(const std::shared_ptr<rtc::DataChannel>& channel);
  void OnChannelClosed(const std::shared_ptr<rtc::DataChannel>& channel);
  void OnChannelMessage(std::string_view data, bool binary);
  // The files protocol's text messages (up to kMaxFilesText bytes).
  void DispatchFilesText(std::string_view text);

  // --- transfers ------------------------------------------------------------
  void EnqueueSend(SendJob job);
  // The viewer: the folder "get" results go to (empty: the default folder).
  void SetReceiveFolder(std::filesystem::path folder);
  // Progress and outcome for the files window.
  struct Status {
    std::string text;
    int percent = -1;
  };
  Status TransferStatus() const;
  void SetTransferStatus(const std::string& text, int percent);

  uint32_t Generation() const { return generation_; }
  int RebuildCount() const { return reconnectCount_; }
  Receiver& ReceiverForTests() { return receiver_; }
  Sender& SenderForTests() { return sender_; }

 private:
  void AttachChannel(const std::shared_ptr<rtc::DataChannel>& channel);
  // The viewer rebuilds a connection that ended (once per connection).
  void OnConnectionEvent(ConnectionEvent event, uint32_t generation);
  std::shared_ptr<NegotiatedConnection> Connection() const;
  // Fingerprints of the current connection (empty without one).
  SessionFingerprints Fingerprints() const;
  void SendProof();
  void CheckProof(const Json& message);
  // `session`: the sender's session when the message arrived (a request of
  // an ended session queues nothing).
  void OnChannelMessage(std::string_view data, bool binary, uint32_t session);
  void DispatchFilesText(std::string_view text, uint32_t session);
  void ServeRequest(FilesOp op, const Json& message, uint32_t session);
  bool Requested(const std::string& firstComponent) const;
  std::filesystem::path ViewerDestination() const;
  bool IsCurrent(const std::shared_ptr<rtc::DataChannel>& channel) const;

  const FilesLinkPorts ports_;
  // Stands in for a missing session context (a link that only serves a
  // window in tests): without a key nothing is ever proven.
  E2eContext noContext_;
  // The files channel's proof over the session's context.
  Verifier verifier_;

  mutable std::mutex mutex_;  // the files mutex: connection, channel, ICE servers
  std::shared_ptr<NegotiatedConnection> connection_;
  std::shared_ptr<rtc::DataChannel> channel_;
  Json iceServers_ = Json::array();

  std::atomic<bool> channelOpen_{false};
  std::atomic<uint32_t> generation_{0};
  std::atomic<bool> relayOnly_{false};
  std::atomic<int> reconnectCount_{0};
  std::atomic<uint32_t> reconnectGeneration_{0};

  mutable std::mutex requestedMutex_;
  std::set<std::string> requestedNames_;
  std::filesystem::path receiveFolder_;

  mutable std::mutex statusMutex_;
  Status status_;

  // Last: they call back into the members above.
  Receiver receiver_;
  Sender sender_;
};

}  // namespace morvanta
