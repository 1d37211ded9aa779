/*
 * Wires the viewer role together: ViewerSession owns the SessionLink, which calls back into it as
 * control handler, video sink and clipboard channel owner, while PicturePorts adapts the session
 * for the PictureSession that owns the window and the worker threads. ShowWindow builds the
 * picture and then publishes it through livePicture_, so the link's threads forward host problems,
 * monitor lists and video units to it; video units and start requests arriving earlier are
 * dropped. Files calls go through a weak pointer and do nothing once that link is gone. The
 * destructor shuts the link down before stopping the picture's threads and hiding the window.
 */
#include "viewer/viewer_session.h"

#include <utility>

#include "core/crypto.h"
#include "core/log.h"
#include "peer/chunking.h"
#include "viewer/picture_session.h"

namespace morvanta {

// What the picture and its window need of the session.
class ViewerSession::PicturePorts final : public PictureLink, public PictureWindowHost {
 public:
  PicturePorts(ViewerSession& session, ViewerWindowSettings settings)
      : session_(session), settings_(std::move(settings)) {}

  // --- PictureLink (any thread) ---
  void SendInput(const std::string& event) override {
    SessionState& state = session_.Link().State();
    auto input = state.Input();
    // Sends only when the channel exists, the state marks it open and the channel reports itself
    // open; otherwise the event is dropped.
    if (input && state.InputOpen() && input->isOpen()) input->send(event, /*binary=*/true);
  }
  bool InputAccepted() override {
    SessionLink& link = session_.Link();
    // Input is accepted only once the peer is verified and the input channel is present and marked
    // open.
    return link.PeerVerified() && link.State().Input() && link.State().InputOpen();
  }

  // --- PictureWindowHost (UI thread) ---
  TitleFacts SessionFacts() override {
    SessionLink& link = session_.Link();
    TitleFacts facts;
    facts.targetId = settings_.targetId;
    facts.pathStatus = link.State().PathStatus();
    facts.safetyCode = link.E2e().SafetyCode();
    facts.verified = link.PeerVerified();
    facts.hostProblem = session_.Host().HostProblem();
    return facts;
  }
  Monitors HostMonitors() override {
    HostView::Monitors m = session_.Host().HostMonitors();
    return {std::move(m.list), m.current};
  }
  std::string HostProblem() override { return session_.Host().HostProblem(); }
  bool ClipboardSyncOn() override { return session_.ClipboardSyncOn(); }
  void ToggleClipboardSync() override { session_.ToggleClipboardSync(); }
  void OpenFilesWindow() override {
    // Each settings callback is optional; an empty one makes its action a no-op.
    if (settings_.openFiles) settings_.openFiles();
  }
  void PrepareWindow(QWidget* window) override {
    if (settings_.prepareWindow) settings_.prepareWindow(window);
  }
  void ShowAbout(QWidget* owner) override {
    if (settings_.showAbout) settings_.showAbout(owner);
  }
  void SendDroppedFiles(std::vector<std::string> paths) override {
    if (settings_.sendDroppedFiles) settings_.sendDroppedFiles(std::move(paths));
  }

  void SelectHostMonitor(int32_t index) override { session_.Link().ViewerWriter().SelectMonitor(index); }
  void RequestSessionEnd() override { session_.Link().RequestSessionEnd(SessionEndReason::ViewerClosed); }
  void SaveViewMode(bool actualSize) override {
    if (settings_.saveViewMode) settings_.saveViewMode(actualSize);
  }

  const ViewerWindowSettings& Settings() const { return settings_; }

 private:
  ViewerSession& session_;
  // Owned copy, so the callbacks outlive the argument given to ShowWindow.
  const ViewerWindowSettings settings_;
};

// This object is passed as three of the link's ports.
ViewerSession::ViewerSession(SignalSender& signalling, SessionUi& ui, PeerBackend backend, VerifySettings verify)
    : ui_(ui),
      link_(SessionLink::Create(ViewerLinkPorts{signalling, ui, *this, *this, *this}, std::move(backend),
                                std::move(verify))) {}

ViewerSession::~ViewerSession() {
  // Order: begin the link's shutdown, close the session objects taken from it, stop the picture's
  // threads without logging, then hide the window.
  link_->State().BeginShutdown();
  SessionObjects objects = link_->TakeSessionObjects();
  CloseSessionObjects(objects);
  if (picture_) picture_->StopThreads(/*log=*/false);
  CloseWindow();
}

void ViewerSession::ShowWindow(ViewerWindowSettings settings) {
  // A second call does nothing once a picture exists.
  if (picture_) return;
  std::string error;
  std::unique_ptr<VideoDecoder> decoder = CreateOpenH264Decoder(error);
  // A missing decoder is only logged; the picture is still built, with a null decoder.
  if (!decoder) Log("[viewer] video decoder unavailable: " + error);
  ports_ = std::make_unique<PicturePorts>(*this, std::move(settings));
  // Read back from ports_, because the argument was moved into it.
  const ViewerWindowSettings& s = ports_->Settings();
  link_->SetViewOnly(s.viewOnly);
  picture_ = std::make_unique<PictureSession>(*ports_, link_->ViewerWriter(), *ports_, std::move(decoder),
                                              link_->State().EndingFlag(),
                                              s.viewOnly, s.darkTheme, s.actualSize);
  picture_->Window().RefreshTitle();
  picture_->Window().show();
  // Published last, after the window is shown, so the link's threads never see a half-built
  // picture.
  livePicture_ = picture_.get();
}

void ViewerSession::CloseWindow() {
  if (picture_) picture_->Window().hide();
}

void ViewerSession::StopViewerThreads() {
  if (picture_) picture_->StopThreads(/*log=*/true);
}

PictureWindow* ViewerSession::Window() { return picture_ ? &picture_->Window() : nullptr; }

// --- driven by the signalling flow ---------------------------------------------------

void ViewerSession::SetE2eContext(const std::string& key, const std::string& hostNonce,
                                  const std::string& viewerNonce) {
  link_->SetE2eContext(AsBytes(key), hostNonce, viewerNonce);
}

bool ViewerSession::HasSessionPeer() { return link_->State().Peer() != nullptr; }

void ViewerSession::CreateSessionPeerAndOffer(const Json& iceServers) {
  const auto result = link_->CreateSessionPeer(iceServers, forceRelay_.load());
  // Malformed ICE servers are logged and ignored; the offer starts only when a new peer was
  // actually created.
  if (result == SessionLink::CreateResult::MalformedIceServers) {
    Log("[sig] malformed message ignored");
    return;
  }
  if (result == SessionLink::CreateResult::Created) link_->StartOffer();
}

void ViewerSession::ApplySessionSignal(const SigMessage& message) {
  // Any message that is not a candidate is handled as a session description.
  if (message.type == SigType::Candidate)
    link_->OnRemoteCandidate(message);
  else
    link_->OnRemoteDescription(message);
}

bool ViewerSession::HasFilesConnection() {
  auto files = files_.lock();
  return files && files->HasConnection();
}

void ViewerSession::ApplyFilesSignal(const SigMessage& message) {
  if (auto files = files_.lock()) files->HandleFilesSignal(message);
}

void ViewerSession::SetFilesIceServers(const Json& filesIceServers) {
  if (auto files = files_.lock()) files->SetIceServers(filesIceServers);
}

bool ViewerSession::HasFilesIceServers() {
  auto files = files_.lock();
  return files && files->HasIceServers();
}

void ViewerSession::StartFilesConnection() {
  if (auto files = files_.lock()) files->StartFilesConnection(true);
}

void ViewerSession::RequestSessionEnd(SessionEndReason reason) { link_->RequestSessionEnd(reason); }

void ViewerSession::EndOnSocketError() { link_->RequestSessionEnd(SessionEndReason::ServerGone); }

// --- control messages --------------------------------------------------------------------

void ViewerSession::OnHostProblem(std::string text) {
  // Empty text is stored as well, clearing the problem, but only non-empty text is logged and
  // reported.
  hostView_.SetHostProblem(text);
  if (!text.empty()) {
    Log("[viewer] host error: " + text);
    ui_.ReportStatus("host: " + text);
  }
  // Before the window exists the change is only stored; the title reads it later through
  // HostProblem.
  if (PictureSession* p = livePicture_.load()) p->Window().PostHostProblemChanged();
}

void ViewerSession::OnHostMonitors(Json list, int32_t current) {
  // The entry count is taken before the list is moved away.
  const size_t entries = list.size();
  hostView_.SetHostMonitors(std::move(list), current);
  Log("[viewer] host monitors: " + std::to_string(entries) + ", showing " + std::to_string(current));
  if (PictureSession* p = livePicture_.load()) p->Window().PostMonitorsChanged();
}

void ViewerSession::OnVideoUnit(VideoUnit&& unit) {
  // Units arriving before the picture exists are dropped.
  if (PictureSession* p = livePicture_.load()) p->PushDecodeItem(std::move(unit));
}

void ViewerSession::StartViewerThreads() {
  if (PictureSession* p = livePicture_.load()) p->StartThreads();
}

void ViewerSession::StartClipboardSync(std::unique_ptr<Clipboard> clipboard, UiPoster postToUi) {
  std::lock_guard<std::mutex> lock(clipMutex_);
  // Only the first call builds the sync; later calls are ignored, under the same mutex
  // ClipboardSync reads with.
  if (clipSync_) return;
  clipSession_ = std::make_unique<LinkClipSession>(link_, Role::Viewer, std::move(postToUi));
  clipSync_ = ClipSync::Create(*clipSession_, std::move(clipboard));
}

std::shared_ptr<ClipSync> ViewerSession::ClipboardSync() const {
  std::lock_guard<std::mutex> lock(clipMutex_);
  return clipSync_;
}

bool ViewerSession::ClipboardSyncOn() const {
  auto clip = ClipboardSync();
  // Without a sync object this reports on.
  return !clip || clip->LocalSyncOn();
}

void ViewerSession::ToggleClipboardSync() {
  if (auto clip = ClipboardSync()) clip->ToggleClipboardSync();
}

void ViewerSession::AttachClipChannel(const std::shared_ptr<rtc::DataChannel>& channel) {
  // The channel is ignored when no clipboard sync was started.
  if (auto clip = ClipboardSync()) clip->SetupChannel(channel);
}

}  // namespace morvanta
