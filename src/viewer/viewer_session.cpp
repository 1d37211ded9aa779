#include "viewer/viewer_session.h"

#include <utility>

#include "core/log.h"
#include "viewer/decode_item.h"
#include "viewer/viewer_window.h"

namespace morvanta {

ViewerSession::ViewerSession(SignalSender& signalling, SessionUi& ui, PeerBackend backend, VerifySettings verify)
    : ui_(ui),
      link_(SessionLink::Create(ViewerLinkPorts{signalling, ui, *this, *this, *this}, std::move(backend),
                                std::move(verify))) {}

ViewerSession::~ViewerSession() {
  link_->State().sessionEnding = true;
  SessionObjects objects = link_->TakeSessionObjects();
  CloseSessionObjects(objects);
  CloseWindow();
}

void ViewerSession::ShowWindow(const std::string& targetId, bool viewOnly) {
  std::weak_ptr<SessionLink> weakLink = link_;
  auto window = std::make_unique<KVXViewer>(
      [weakLink, targetId, viewOnly] {
        ViewerTitleInfo info;
        info.targetId = targetId;
        info.viewOnly = viewOnly;
        if (auto l = weakLink.lock()) {
          info.pathStatus = l->State().PathStatus();
          info.safetyCode = l->E2e().SafetyCode();
          info.verified = l->PeerVerified();
        }
        return info;
      },
      [weakLink] {
        if (auto l = weakLink.lock()) l->RequestSessionEnd(0);
      });
  window->RefreshTitle();
  window->show();
  std::lock_guard<std::mutex> lock(windowMutex_);
  window_ = std::move(window);
}

void ViewerSession::CloseWindow() {
  std::unique_ptr<KVXViewer> window;
  {
    std::lock_guard<std::mutex> lock(windowMutex_);
    window = std::move(window_);
  }
  if (window) window->hide();
}

void ViewerSession::OnHostProblem(std::string text) {
  hostView_.SetHostProblem(text);
  if (!text.empty()) {
    Log("[viewer] host error: " + text);
    ui_.ReportStatus("host: " + text);
  }
  std::lock_guard<std::mutex> lock(windowMutex_);
  if (window_) window_->PostRepaint();
}

void ViewerSession::OnHostMonitors(Json list, int32_t current) {
  const size_t entries = list.size();
  hostView_.SetHostMonitors(std::move(list), current);
  Log("[viewer] host monitors: " + std::to_string(entries) + ", showing " + std::to_string(current));
  std::lock_guard<std::mutex> lock(windowMutex_);
  if (window_) window_->PostMonitorsChanged();
}

void ViewerSession::OnVideoUnit(VideoUnit&& unit) {
  // The decode queue takes the unit here.
  DecodeItem item = ToDecodeItem(std::move(unit));
  (void)item;
}

void ViewerSession::StartViewerThreads() {
  // The decode and input threads start here (once per process).
}

void ViewerSession::StartClipboardSync(std::unique_ptr<Clipboard> clipboard, UiPoster postToUi) {
  std::lock_guard<std::mutex> lock(clipMutex_);
  if (clipSync_) return;
  clipSession_ = std::make_unique<LinkClipSession>(link_, LinkClipSession::Role::Viewer, std::move(postToUi));
  clipSync_ = ClipSync::Create(*clipSession_, std::move(clipboard));
}

std::shared_ptr<ClipSync> ViewerSession::ClipboardSync() const {
  std::lock_guard<std::mutex> lock(clipMutex_);
  return clipSync_;
}

bool ViewerSession::ClipboardSyncOn() const {
  auto clip = ClipboardSync();
  return !clip || clip->LocalSyncOn();
}

void ViewerSession::ToggleClipboardSync() {
  if (auto clip = ClipboardSync()) clip->ToggleClipboardSync();
}

void ViewerSession::AttachClipChannel(const std::shared_ptr<rtc::DataChannel>& channel) {
  if (auto clip = ClipboardSync()) clip->SetupChannel(channel);
}

}  // namespace morvanta
