#pragma once
// The viewer's side of a session: the peer link in the viewer role, the
// viewer's picture of the host (HostView) and the viewer window. It
// implements the viewer's ports of the link (control handler, video sink,
// clipboard channel owner) and is where the decode and input threads and the
// viewer half of the clipboard belong.
#include <memory>
#include <mutex>
#include <string>

#include "clipboard/clip_sync.h"
#include "clipboard/link_clip_session.h"
#include "peer/session_link.h"
#include "peer/session_ports.h"
#include "viewer/host_view.h"

namespace morvanta {

class KVXViewer;

class ViewerSession final : public ViewerControlHandler, public VideoSink, public ClipChannelOwner {
 public:
  // `signalling` and `ui` must outlive this object.
  ViewerSession(SignalSender& signalling, SessionUi& ui, PeerBackend backend, VerifySettings verify = {});
  ~ViewerSession() override;
  ViewerSession(const ViewerSession&) = delete;
  ViewerSession& operator=(const ViewerSession&) = delete;

  SessionLink& Link() { return *link_; }
  HostView& Host() { return hostView_; }

  // UI thread: creates and shows the window (titled after `targetId`);
  // closing it ends the session.
  void ShowWindow(const std::string& targetId, bool viewOnly);
  // UI thread: hides and destroys the window (the process's shutdown).
  void CloseWindow();

  // UI thread, once, before the session: the viewer half of the clipboard
  // sync on the desktop's clipboard (none when `clipboard` is null).
  void StartClipboardSync(std::unique_ptr<Clipboard> clipboard, UiPoster postToUi);
  std::shared_ptr<ClipSync> ClipboardSync() const;
  // The window's clipboard switch: "Clipboard: on" or "Clipboard: off".
  bool ClipboardSyncOn() const;
  void ToggleClipboardSync();

  // --- ViewerControlHandler ----------------------------------------------------
  void OnHostProblem(std::string text) override;
  void OnHostMonitors(Json list, int32_t current) override;

  // --- VideoSink -------------------------------------------------------------------
  void OnVideoUnit(VideoUnit&& unit) override;
  void StartViewerThreads() override;

  // --- ClipChannelOwner ----------------------------------------------------------------
  void AttachClipChannel(const std::shared_ptr<rtc::DataChannel>& channel) override;

 private:
  SessionUi& ui_;
  HostView hostView_;
  // Guards the pointer, so that other threads never post to a window being destroyed.
  std::mutex windowMutex_;
  std::unique_ptr<KVXViewer> window_;
  mutable std::mutex clipMutex_;
  std::unique_ptr<LinkClipSession> clipSession_;
  std::shared_ptr<ClipSync> clipSync_;
  // Last: the link calls into the members above.
  std::shared_ptr<SessionLink> link_;
};

}  // namespace morvanta
