#pragma once
// The host's side of a session: the peer link in the host role and what the
// viewer's requests drive, and the session the host controller drives
// (HostSessionDriver). It implements the host's ports of the link
// (control handler, stream control, input sink, clipboard channel owner) and
// is where the screen capture, the encoder and its stream thread, the input
// injector, the host half of the clipboard and the banner belong. The
// desktop's parts come from one HostPlatform.
//
// One HostSession per app process; it outlives its sessions. Session start and
// end run on the UI thread (the host session controller); the ports are
// called on the connection's threads.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "clipboard/clip_sync.h"
#include "clipboard/link_clip_session.h"
#include "files/files_link.h"
#include "host/host_input.h"
#include "host/stream_control.h"
#include "host/stream_requests.h"
#include "peer/session_link.h"
#include "peer/session_ports.h"
#include "platform/host_platform.h"
#include "session/host_ports.h"

namespace morvanta {

class HostSession final : public HostSessionDriver,
                          public HostControlHandler,
                          public StreamControl,
                          public StreamSession,
                          public InputSink,
                          public ClipChannelOwner {
 public:
  // `signalling` and `ui` must outlive this object. `platform` makes the
  // screen captures, the input injector and the clipboard.
  HostSession(SignalSender& signalling, SessionUi& ui, PeerBackend backend, std::unique_ptr<HostPlatform> platform,
              VerifySettings verify = {});
  ~HostSession() override;
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  SessionLink& Link() { return *link_; }
  StreamRequests& Requests() { return requests_; }
  // The stream thread, the published monitor list and the stream's frame rate.
  StreamController& Stream() { return stream_; }

  // --- HostSessionDriver (UI thread) --------------------------------------------
  void BeginSession(const std::string& key, const std::string& hostNonce, const std::string& viewerNonce,
                    bool filesAllowed) override;
  bool CreateSessionPeer(const Json& iceServers, bool relayOnly) override;
  void MarkSessionActive() override;
  bool HasSessionPeer() override;
  void ApplySessionSignal(const SigMessage& message) override;
  bool HasFilesConnection() override;
  void ApplyFilesSignal(const SigMessage& message) override;
  void SetFilesIceServers(const Json& filesIceServers) override;
  // Also the stream thread's way out (StreamSession).
  void RequestSessionEnd(SessionEndReason reason) override;
  // Files stopped, then EndSession.
  uint64_t TeardownSession() override;

  // Ends the session in the controller's order: epoch, clipboard channel,
  // stream thread, connection and channels (closed on detached threads), path
  // status and verification state reset, still support off. Returns the
  // number of input events injected during the session.
  uint64_t EndSession();
  // Process exit: takes every object of the link out of its slot.
  void Shutdown();

  // --- settings and files (UI thread, before the first session) ------------------
  // Every session connection relays only (the app's --relay).
  void SetForceRelay(bool forceRelay) { forceRelay_ = forceRelay; }
  // The files connection of the incoming sessions (none: no files).
  void AttachFiles(std::shared_ptr<FilesLink> files) { files_ = std::move(files); }
  // An accepted session runs with file transfer allowed; any thread.
  bool FilesMayBeServed();

  // --- the desktop (UI thread) ---------------------------------------------------
  // Once, before the first session: the platform's injector for the
  // partner's input (without one, input is counted and dropped) and the host
  // half of the clipboard sync on the platform's clipboard (none when it has
  // none), whose clipboard calls `postToUi` runs on the UI thread.
  void StartDesktop(UiPoster postToUi);

  // --- input and banner ----------------------------------------------------------
  HostInput& Input() { return input_; }
  // A click on the banner (UI thread): the session is no longer active, and
  // it ends.
  void DisconnectViaBanner();

  // --- clipboard -------------------------------------------------------------------
  std::shared_ptr<ClipSync> ClipboardSync() const;

  // --- StreamSession (the stream thread's way out) -------------------------------
  // The problem text for the viewer ("err:"), sent only when it differs from
  // what this session's viewer last got.
  void ReportToViewer(const std::string& text) override;
  // "mons:" with the capture's monitor list, when the control channel is open.
  void PublishMonitorList() override;

  // The number of monitors in the published list; "mon:" requests are checked
  // against it.
  int32_t PublishedMonitorCount() const { return stream_.MonitorCount(); }

  // --- HostControlHandler -------------------------------------------------------
  void OnKeyFrameRequest() override;
  void OnDecodeFailure() override;
  void OnStillSupport() override;
  void OnMonitorRequest(int64_t index) override;

  // --- StreamControl --------------------------------------------------------------
  void StartStreaming() override;
  void PublishMonitors() override;

  // --- InputSink --------------------------------------------------------------------
  void OnInputMessage(std::string_view message) override;
  void ReleaseHeldInput() override;

  // --- ClipChannelOwner ---------------------------------------------------------------
  void AttachClipChannel(const std::shared_ptr<rtc::DataChannel>& channel) override;

 private:
  std::unique_ptr<HostPlatform> platform_;
  bool forceRelay_ = false;
  std::shared_ptr<FilesLink> files_;
  // Files are served only while an accepted session runs with them allowed.
  std::atomic<bool> filesSession_{false};
  std::atomic<bool> filesAllowed_{true};
  StreamRequests requests_;
  StreamController stream_{requests_, *this, *platform_};
  HostInput input_{stream_.Monitors()};
  // The problem text this session's viewer last got ("" before any).
  std::mutex viewerProblemMutex_;
  std::string viewerProblem_;
  mutable std::mutex clipMutex_;
  std::unique_ptr<LinkClipSession> clipSession_;
  std::shared_ptr<ClipSync> clipSync_;
  // Last: the link calls into the members above.
  std::shared_ptr<SessionLink> link_;
};

}  // namespace morvanta
