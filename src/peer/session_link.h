#pragma once
// The session's peer connection in either role: the viewer offers and creates
// the four channels "control", "video", "input" and "clip"; the host answers
// and receives them. Owns the channel slots, the session's lifecycle flags,
// the path report, the control channel's dispatcher and the end-to-end
// verification run over it, and RequestSessionEnd, the one way any thread of
// either process ends the current session.
//
// One SessionLink per process (the host's app or the viewer); it outlives its
// sessions. Everything outside the peer link (signalling socket, UI thread,
// stream, clipboard, input) is reached through SessionHooks.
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
#include "peer/chunking.h"
#include "peer/control.h"
#include "peer/decode_item.h"
#include "peer/e2e.h"
#include "peer/rtc.h"

namespace morvanta {

enum class PeerRole { Host, Viewer };

// "host" or "viewer", as the verification MACs name the roles.
const char* RoleName(PeerRole role);

inline constexpr std::chrono::milliseconds kVerifyTimeout{15000};

// The ways out of the peer link. Every hook may be empty (then nothing
// happens). Hooks are called on whichever thread the event arrives on
// (libwebrtc's callback threads, the verification timer, the caller of
// RequestSessionEnd), so they must only post to the UI thread, touch atomics
// or do short thread-safe work.
struct SessionHooks {
  // Both roles.
  // Sends one signalling message (compact JSON) through this process's
  // signalling socket; false when it could not be sent.
  std::function<bool(const std::string& json)> sendSignal;
  // Gives a received or created "clip" channel its clipboard handlers.
  std::function<void(const std::shared_ptr<rtc::DataChannel>&)> setupClipChannel;

  // App (host role).
  // Posts the session end to the main window (its handler ends the session
  // on the UI thread).
  std::function<void()> postSessionEnd;
  // Releases every key and mouse button the partner still holds down.
  std::function<void()> releaseHeldInput;
  // Starts the stream thread when the peer is verified and the video channel
  // is open; does nothing otherwise (called at both events).
  std::function<void()> startStreaming;
  // Sends the monitor list ("mons:") on the control channel.
  std::function<void()> publishMonitorList;
  // Repaints the banner (it shows the safety code once verified).
  std::function<void()> repaintBanner;
  // A binary message of the input channel.
  std::function<void(std::string_view message)> injectInput;
  // The length of the published monitor list (read under the monitor lock).
  std::function<int32_t()> publishedMonitorCount;

  // Viewer.
  // Ends the viewer's UI loop, which starts the process's shutdown.
  std::function<void()> quitViewer;
  // A status report to the app's main window.
  std::function<void(const std::string& text)> reportStatus;
  // Starts the decode and input threads (once per process).
  std::function<void()> startViewerThreads;
  // A complete frame or still for the decode queue.
  std::function<void(DecodeItem&& item)> pushDecodeItem;
  // Repaints the viewer window without erasing (host problem changed).
  std::function<void()> repaintViewer;
  // The host's monitor list changed.
  std::function<void()> monitorsChanged;
};

// How connections are made; the default one uses the ICE configuration and
// the libwebrtc adapter, tests give their own.
struct PeerBackend {
  // std::nullopt when the ICE server list is malformed.
  std::function<std::optional<rtc::Configuration>(const Json& iceServers, bool relayOnly)> makeConfiguration;
  // nullptr on failure.
  std::function<std::shared_ptr<rtc::PeerConnection>(const rtc::Configuration& config)> createConnection;
};

// The connection and its four channels.
struct SessionObjects {
  std::shared_ptr<rtc::PeerConnection> peer;
  std::shared_ptr<rtc::DataChannel> control;
  std::shared_ptr<rtc::DataChannel> video;
  std::shared_ptr<rtc::DataChannel> input;
  std::shared_ptr<rtc::DataChannel> clip;
};

// Closes the channels, then the connection, ignoring every failure.
void CloseSessionObjects(SessionObjects& objects);

// The session's state shared between threads.
class SessionState {
 public:
  // Incremented by every session end; callbacks that may outlive their
  // connection capture it and do nothing once it changed.
  std::atomic<uint32_t> sessionEpoch{0};
  // Set once per session by the first RequestSessionEnd (and by the viewer's
  // shutdown); the host clears it when it accepts a new attempt.
  std::atomic<bool> sessionEnding{false};
  // Host: an accepted session runs (set when its connection is created).
  std::atomic<bool> sessionActive{false};
  // The code of the first RequestSessionEnd; the viewer exits with it.
  std::atomic<int32_t> exitCode{0};
  // Viewer: the input channel is open.
  std::atomic<bool> inputOpen{false};

  // "connecting", "DIRECT" or "RELAY".
  std::string PathStatus() const;
  void SetPathStatus(std::string status);

  SessionObjects Objects() const;
  std::shared_ptr<rtc::PeerConnection> Peer() const;
  std::shared_ptr<rtc::DataChannel> Control() const;
  std::shared_ptr<rtc::DataChannel> Video() const;
  std::shared_ptr<rtc::DataChannel> Input() const;
  std::shared_ptr<rtc::DataChannel> Clip() const;

 private:
  friend class SessionLink;
  mutable std::mutex slotsMutex_;
  SessionObjects objects_;
  mutable std::mutex pathMutex_;
  std::string pathStatus_ = "connecting";
};

class SessionLink : public std::enable_shared_from_this<SessionLink> {
 public:
  enum class CreateResult { Created, MalformedIceServers, Failed };

  // `verifyTimeout` is how long after the control channel opened an
  // unverified session is ended; only tests shorten it.
  static std::shared_ptr<SessionLink> Create(PeerRole role, SessionHooks hooks, PeerBackend backend,
                                             std::chrono::milliseconds verifyTimeout = kVerifyTimeout);
  SessionLink(const SessionLink&) = delete;
  SessionLink& operator=(const SessionLink&) = delete;

  PeerRole Role() const { return role_; }
  SessionState& State() { return state_; }
  E2eContext& E2e() { return e2e_; }
  StreamRequests& Stream() { return stream_; }
  HostView& Host() { return hostView_; }
  // The viewer sends no keyboard or mouse input (only changes a log line here).
  void SetViewOnly(bool viewOnly) { viewOnly_ = viewOnly; }

  // --- connection -----------------------------------------------------------
  // Builds the connection (replacing any previous one). The viewer creates its
  // four channels too; the host waits for them. MalformedIceServers: nothing
  // was created (the caller drops the message). Failed: the connection could
  // not be made and the session is being ended with code 1.
  CreateResult CreateSessionPeer(const Json& iceServers, bool relayOnly);
  // Viewer: starts the negotiation (the offer goes out as a signalling message).
  bool StartOffer();
  // A received "offer" (host) or "answer" (viewer) message; other types, the
  // wrong role, a non-string sdp or no connection are ignored (false).
  bool OnRemoteDescription(const Json& message);
  // A received "candidate" message; ignored (false) without a connection or a
  // string "candidate". A missing "mid" reads as "0".
  bool OnRemoteCandidate(const Json& message);

  // Ends the current session with `code`; any thread; only the first call of a
  // session acts.
  void RequestSessionEnd(int32_t code);
  // Reports the selected candidate pair: logs, pathStatus, "path" message and
  // (viewer) the status report.
  void ReportPath();

  // --- control channel ------------------------------------------------------
  // The control channel's handlers (installed by CreateSessionPeer; public so
  // the dispatcher can be driven directly).
  void OnControlOpen();
  void OnControlMessage(std::string_view data, bool binary);
  // Sends a text on the control channel when it exists and is open.
  bool SendControl(std::string_view text);
  // Viewer: sends "key" unless a request is outstanding.
  bool RequestKeyFrame();
  // Viewer: sends "mon:" + index.
  bool SelectHostMonitor(int32_t index);
  // Host: the problem text for the viewer ("err:"), sent only when it changed.
  void ReportToViewer(const std::string& text);
  // Host: forget the last reported problem (each stream run starts afresh).
  void ClearReportedProblem();

  // Viewer: a message of the video channel (ignored until verified).
  void OnVideoMessage(std::string_view data, bool binary);

  // --- verification ---------------------------------------------------------
  // Sets the key (32 bytes) and the nonces of the password proof; clears the
  // verified flags. False for a key of another size.
  bool SetE2eContext(std::span<const uint8_t> key, std::string_view hostNonce, std::string_view viewerNonce);
  // Wipes the key and nonces, clears the verified flags and still support.
  void WipeE2eContext();
  bool PeerVerified() const { return e2e_.peerVerified.load(); }

  // --- host session end, in the controller's order ------------------------------
  // sessionEpoch += 1 and sessionActive = false.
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
  SessionLink(PeerRole role, SessionHooks hooks, PeerBackend backend, std::chrono::milliseconds verifyTimeout);

  void InstallPeerCallbacks(const std::shared_ptr<rtc::PeerConnection>& pc, bool relayOnly, uint32_t epoch);
  void InstallControlHandlers(const std::shared_ptr<rtc::DataChannel>& channel, uint32_t epoch);
  bool CreateViewerChannels(const std::shared_ptr<rtc::PeerConnection>& pc, uint32_t epoch);
  void OnHostDataChannel(std::shared_ptr<rtc::DataChannel> channel, uint32_t epoch);
  void OnStateChange(rtc::PeerState state);
  bool Current(uint32_t epoch) const { return state_.sessionEpoch.load() == epoch; }

  void SendProofAndStartTimeout();
  void CheckProof(std::string_view proof);
  void OnPeerVerified();
  void StartVerifyTimeout(uint32_t epoch);

  void HandleVerifiedControl(std::string_view text);
  void Report(const std::string& text);

  const PeerRole role_;
  const SessionHooks hooks_;
  const PeerBackend backend_;
  const std::chrono::milliseconds verifyTimeout_;
  std::atomic<bool> viewOnly_{false};

  SessionState state_;
  E2eContext e2e_;
  StreamRequests stream_;
  HostView hostView_;
  // Touched only by the video channel's message handler.
  VideoReassembly videoReassembly_;

  std::mutex reportedProblemMutex_;
  std::string lastReportedProblem_;
};

// The "iceServers" member of a signalling message; an empty list when absent.
Json IceServersOf(const Json& message);

}  // namespace morvanta
