#pragma once
// The viewer's side of a session: the peer link in the viewer role, the
// viewer's picture of the host (HostView), and the picture machinery (decode
// and input threads, decoder, window). It implements the viewer's ports of
// the link (control handler, video sink, clipboard channel owner) and is where
// the viewer half of the clipboard belongs. The signalling flow drives it
// (ViewerSessionDriver).
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "clipboard/clip_sync.h"
#include "clipboard/link_clip_session.h"
#include "files/files_link.h"
#include "peer/session_link.h"
#include "peer/session_ports.h"
#include "session/viewer_flow.h"
#include "viewer/host_view.h"

class QWidget;

namespace morvanta {

class PictureSession;
class PictureWindow;

struct ViewerWindowSettings {
  std::string targetId;
  bool viewOnly = false;
  bool darkTheme = true;
  bool actualSize = false;
  // Stores the view mode for the next launch (empty: not stored).
  std::function<void(bool actualSize)> saveViewMode;
  // The app's UI: names the window with its window class and gives it the
  // theme's font; shows the About box.
  std::function<void(QWidget* window)> prepareWindow;
  std::function<void(QWidget* owner)> showAbout;
  // The files feature: opens the files window; sends files dropped on the
  // picture (to the partner's default folder).
  std::function<void()> openFiles;
  std::function<void(std::vector<std::string> paths)> sendDroppedFiles;
};

class ViewerSession final : public ViewerSessionDriver,
                            public ViewerControlHandler,
                            public VideoSink,
                            public ClipChannelOwner {
 public:
  // `signalling` and `ui` must outlive this object.
  ViewerSession(SignalSender& signalling, SessionUi& ui, PeerBackend backend, VerifySettings verify = {});
  ~ViewerSession() override;
  ViewerSession(const ViewerSession&) = delete;
  ViewerSession& operator=(const ViewerSession&) = delete;

  SessionLink& Link() { return *link_; }
  HostView& Host() { return hostView_; }

  // UI thread, once, before the signalling connection opens: creates the
  // decoder and shows the window; closing it ends the session.
  void ShowWindow(ViewerWindowSettings settings);
  // UI thread, the shutdown: hides the window (it is destroyed with this
  // object, after the connection is closed).
  void CloseWindow();
  // The shutdown, after the session began its shutdown: joins the input thread, then
  // the decode thread, and logs the frame total.
  void StopViewerThreads();
  // The window, once shown (UI thread).
  PictureWindow* Window();

  // UI thread, once, before the session: the viewer half of the clipboard
  // sync on the desktop's clipboard (none when `clipboard` is null).
  void StartClipboardSync(std::unique_ptr<Clipboard> clipboard, UiPoster postToUi);
  std::shared_ptr<ClipSync> ClipboardSync() const;
  // The window's clipboard switch: "Clipboard: on" or "Clipboard: off".
  bool ClipboardSyncOn() const;
  void ToggleClipboardSync();

  // Every session connection relays only (--relay); before the session.
  void SetForceRelay(bool forceRelay) { forceRelay_ = forceRelay; }
  // The files connection (none: no files); before the session. Not owned:
  // the run shuts it down before this object goes.
  void AttachFiles(std::weak_ptr<FilesLink> files) { files_ = std::move(files); }

  // --- ViewerSessionDriver (the socket's thread) ---------------------------------
  void SetE2eContext(const std::string& key, const std::string& hostNonce,
                     const std::string& viewerNonce) override;
  bool HasSessionPeer() override;
  void CreateSessionPeerAndOffer(const Json& iceServers) override;
  void ApplySessionSignal(const SigMessage& message) override;
  bool HasFilesConnection() override;
  void ApplyFilesSignal(const SigMessage& message) override;
  void SetFilesIceServers(const Json& filesIceServers) override;
  bool HasFilesIceServers() override;
  void StartFilesConnection() override;
  void RequestSessionEnd(SessionEndReason reason) override;
  void EndOnSocketError() override;

  // --- ViewerControlHandler ----------------------------------------------------
  void OnHostProblem(std::string text) override;
  void OnHostMonitors(Json list, int32_t current) override;

  // --- VideoSink -------------------------------------------------------------------
  void OnVideoUnit(VideoUnit&& unit) override;
  void StartViewerThreads() override;

  // --- ClipChannelOwner ----------------------------------------------------------------
  void AttachClipChannel(const std::shared_ptr<rtc::DataChannel>& channel) override;

 private:
  class PicturePorts;

  SessionUi& ui_;
  std::atomic<bool> forceRelay_{false};
  std::weak_ptr<FilesLink> files_;
  HostView hostView_;
  std::unique_ptr<PicturePorts> ports_;
  std::unique_ptr<PictureSession> picture_;
  // Set once the picture exists; read by the link's threads.
  std::atomic<PictureSession*> livePicture_{nullptr};
  mutable std::mutex clipMutex_;
  std::unique_ptr<LinkClipSession> clipSession_;
  std::shared_ptr<ClipSync> clipSync_;
  // Last: the link calls into the members above, so it goes first.
  std::shared_ptr<SessionLink> link_;
};

}  // namespace morvanta
