#pragma once
// The session's peer connection in either role: the viewer offers and creates
// the four channels "control", "video", "input" and "clip"; the host answers
// and receives them. The connection itself (negotiation, relay-only policy,
// state changes, path report) is a NegotiatedConnection; the link owns the
// channel slots, the session's lifecycle flags and RequestSessionEnd, the one
// way any thread of either process ends the current session. The control channel's verified messages
// go to the role's dispatcher (control_dispatch.h) and are written by the
// role's writer (control_writer.h), the proof and its
// time-out to the verifier (verifier.h).
//
// One SessionLink per process (the host's app or the viewer); it outlives its
// sessions. Everything outside the peer link is reached through the small
// interfaces of session_ports.h, which must outlive the link's sessions.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "core/json.h"
#include "core/session_end.h"
#include "net/messages.h"
#include "peer/chunking.h"
#include "peer/control_writer.h"
#include "peer/negotiated_connection.h"
#include "peer/rtc.h"
#include "peer/session_ports.h"
#include "peer/verifier.h"

namespace morvanta {

// The host's side of the link.
struct HostLinkPorts {
  SignalSender& signalling;
  SessionUi& ui;
  ClipChannelOwner& clip;
  HostControlHandler& control;
  InputSink& input;
  StreamControl& stream;
};

// The viewer's side of the link.
struct ViewerLinkPorts {
  SignalSender& signalling;
  SessionUi& ui;
  ClipChannelOwner& clip;
  ViewerControlHandler& control;
  VideoSink& video;
};

// How the verification waits; tests give a timer they fire by hand.
struct VerifySettings {
  std::shared_ptr<VerifyTimer> timer;  // null: the polling timer
  std::chrono::milliseconds timeout = kVerifyTimeout;
};

// The connection and its four channels.
struct SessionObjects {
  std::shared_ptr<NegotiatedConnection> connection;
  std::shared_ptr<rtc::DataChannel> control;
  std::shared_ptr<rtc::DataChannel> video;
  std::shared_ptr<rtc::DataChannel> input;
  std::shared_ptr<rtc::DataChannel> clip;
};

// Closes the channels, then the connection, ignoring every failure.
void CloseSessionObjects(SessionObjects& objects);

// The session's state shared between threads. Its lifecycle flags change
// only through the named operations here and in SessionLink (the session's
// end is SessionLink::RequestSessionEnd).
class SessionState {
 public:
  // Incremented by every host session end; callbacks that may outlive their
  // connection capture it and do nothing once it changed.
  uint32_t Epoch() const { return epoch_.load(); }
  // The current session is ending: set once per session by the first
  // RequestSessionEnd and by either process's shutdown.
  bool Ending() const { return ending_.load(); }
  // The same flag for threads that poll it (they only read it).
  const std::atomic<bool>& EndingFlag() const { return ending_; }
  // Host: an accepted session runs (set when its connection is created).
  bool Active() const { return active_.load(); }
  // The code of the first RequestSessionEnd; the viewer exits with it.
  int32_t ExitCode() const { return exitCode_.load(); }
  // Viewer: the input channel is open.
  bool InputOpen() const { return inputOpen_.load(); }

  // Host: a new attempt was accepted; its session may end again.
  void BeginSession() { ending_ = false; }
  // Host: the accepted attempt's connection exists and runs.
  void MarkActive() { active_ = true; }
  // Either process's shutdown: the session counts as ending from now on (no
  // end is posted; the files link rebuilds nothing).
  void BeginShutdown() { ending_ = true; }

  // "connecting", "DIRECT" or "RELAY".
  std::string PathStatus() const;
  void SetPathStatus(std::string status);

  SessionObjects Objects() const;
  std::shared_ptr<NegotiatedConnection> Connection() const;
  // The connection underneath (null without one).
  std::shared_ptr<rtc::PeerConnection> Peer() const;
  std::shared_ptr<rtc::DataChannel> Control() const;
  std::shared_ptr<rtc::DataChannel> Video() const;
  std::shared_ptr<rtc::DataChannel> Input() const;
  std::shared_ptr<rtc::DataChannel> Clip() const;

 private:
  friend class SessionLink;
  std::atomic<uint32_t> epoch_{0};
  std::atomic<bool> ending_{false};
  std::atomic<bool> active_{false};
  std::atomic<int32_t> exitCode_{0};
  std::atomic<bool> inputOpen_{false};
  mutable std::mutex slotsMutex_;
  SessionObjects objects_;
  mutable std::mutex pathMutex_;
  std::string pathStatus_ = "connecting";
};

class SessionLink : public ControlOutput, public std::enable_shared_from_this<SessionLink> {
 public:
  enum class CreateResult { Created, MalformedIceServers, Failed };

  static std::shared_ptr<SessionLink> Create(HostLinkPorts ports, PeerBackend backend, VerifySettings verify = {});
  static std::shared_ptr<SessionLink> Create(ViewerLinkPorts ports, PeerBackend backend, VerifySettings verify = {});
  SessionLink(const SessionLink&) = delete;
  SessionLink& operator=(const SessionLink&) = delete;

  SessionState& State() { return state_; }
  E2eContext& E2e() { return e2e_; }
  // The viewer sends no keyboard or mouse input (only changes a log line here).
  void SetViewOnly(bool viewOnly) { viewOnly_ = viewOnly; }

  // --- connection -----------------------------------------------------------
  // Builds the connection (replacing any previous one). The viewer creates its
  // four channels too; the host waits for them. MalformedIceServers: nothing
  // was created (the caller drops the message). Failed: the connection could
  // not be made and the session is being ended.
  CreateResult CreateSessionPeer(const Json& iceServers, bool relayOnly);
  // Viewer: starts the negotiation (the offer goes out as a signalling message).
  bool StartOffer();
  // A received "offer" (host) or "answer" (viewer) message; other types, the
  // wrong role, a non-string sdp or no connection are ignored (false).
  bool OnRemoteDescription(const SigMessage& message);
  // A received "candidate" message; ignored (false) without a connection or a
  // string "candidate". A missing "mid" reads as "0".
  bool OnRemoteCandidate(const SigMessage& message);

  // Ends the current session for `reason` (its exit code, status and log line
  // in kSessionEndTable); any thread. The log line is written on every call;
  // only the first call of a session ends it.
  void RequestSessionEnd(SessionEndReason reason);
  // Reports the selected candidate pair: logs, pathStatus, "path" message and
  // (viewer) the status report.
  void ReportPath();

  // --- control channel ------------------------------------------------------
  // The control channel's handlers (installed by CreateSessionPeer; public so
  // the dispatcher can be driven directly).
  void OnControlOpen();
  void OnControlMessage(std::string_view data, bool binary);
  // Sends a text on the control channel when it exists and is open; nothing
  // is queued for later.
  bool SendControl(std::string_view text) override;
  bool ControlOpen() const override;
  // The role's writer of control messages (the other role's is never used).
  HostControlWriter& HostWriter() { return hostWriter_; }
  ViewerControlWriter& ViewerWriter() { return viewerWriter_; }

  // Viewer: a message of the video channel (ignored until verified).
  void OnVideoMessage(std::string_view data, bool binary);
  // Host: a message of the input channel (ignored until verified).
  void OnInputMessage(std::string_view data, bool binary);

  // --- verification ---------------------------------------------------------
  // Sets the key (32 bytes) and the nonces of the password proof; clears the
  // verified flags. False for a key of another size.
  bool SetE2eContext(std::span<const uint8_t> key, std::string_view hostNonce, std::string_view viewerNonce);
  // Wipes the key and nonces and clears the verified flags.
  void WipeE2eContext();
  bool PeerVerified() const { return verifier_.Verified(); }

  // --- host session end, in the controller's order ------------------------------
  // The epoch advanced and the session no longer active.
  void AdvanceEpoch();
  // Takes the clipboard channel out of its slot and closes it on a detached thread.
  void CloseClipChannelDetached();
  // Takes the connection and the control, video and input channels out of
  // their slots; a detached thread joins `streamThread`, then closes them.
  void CloseSessionDetached(std::thread streamThread);
  // pathStatus back to "connecting", the verification context wiped.
  void ResetAfterSessionEnd();
  // Takes every object out of its slot (the viewer's shutdown closes them).
  SessionObjects TakeSessionObjects();

 private:
  // One role's ports; the other role's stay null.
  struct Ports {
    SignalSender* signalling = nullptr;
    SessionUi* ui = nullptr;
    ClipChannelOwner* clip = nullptr;
    HostControlHandler* hostControl = nullptr;
    InputSink* input = nullptr;
    StreamControl* stream = nullptr;
    ViewerControlHandler* viewerControl = nullptr;
    VideoSink* video = nullptr;
  };

  SessionLink(Role role, Ports ports, PeerBackend backend, VerifySettings verify);

  void InstallControlHandlers(const std::shared_ptr<rtc::DataChannel>& channel, uint32_t epoch);
  bool CreateViewerChannels(NegotiatedConnection& connection, uint32_t epoch);
  void OnHostDataChannel(std::shared_ptr<rtc::DataChannel> channel, uint32_t epoch);
  void OnConnectionEvent(ConnectionEvent event);
  bool Current(uint32_t epoch) const { return state_.Epoch() == epoch; }

  void SendProofAndStartTimeout();
  void CheckProof(std::string_view proof);
  void OnPeerVerified();

  void Report(const std::string& text);

  const Role role_;
  const Ports ports_;
  const PeerBackend backend_;
  std::atomic<bool> viewOnly_{false};

  SessionState state_;
  E2eContext e2e_;
  Verifier verifier_;
  HostControlWriter hostWriter_{*this};
  ViewerControlWriter viewerWriter_{*this};
  // Touched only by the video channel's message handler.
  VideoReassembly videoReassembly_;
};

// The "iceServers" member of a signalling message; an empty list when absent.
Json IceServersOf(const Json& message);

}  // namespace morvanta
